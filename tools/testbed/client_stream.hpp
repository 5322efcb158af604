// The client's side of a connection to the proxy port: plain TCP, or TLS
// served by OpenSSL through memory BIOs, with this code doing the socket I/O
// itself. That keeps within reach what a tunnel needs and a ready-made TLS
// stream hides: ending the write direction (close_notify, then a TCP
// shutdown of the write side, or a TCP shutdown without close_notify, or in
// the middle of a record) while reading goes on, and a reset (RST) at any
// moment.
//
// One coroutine may read while another writes; output is flushed in order.
// Everything runs on the executor of the socket.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "testbed/openssl_handles.hpp"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vexa::testbed {

class ClientStream {
 public:
  explicit ClientStream(asio::ip::tcp::socket socket);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Runs the server side of a TLS handshake with `ctx` (which must outlive
  // this stream); from then on every read and write goes through TLS. Fails
  // when the handshake fails or the connection ends first; an alert that
  // OpenSSL produced is still sent.
  awaitable<error_code> acceptTls(SSL_CTX* ctx);
  bool isTls() const { return tls_ != nullptr; }

  // Reads at most buffer.size() (> 0) bytes. asio::error::eof at the end of
  // the stream: close_notify on TLS, or the end of TCP (with or without
  // close_notify before it).
  awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer);
  // Writes all of `bytes` (as TLS records on TLS).
  awaitable<error_code> writeAll(asio::const_buffer bytes);
  // Ends the write direction: close_notify on TLS (once), then a TCP
  // shutdown of the write side. Reading goes on.
  awaitable<void> closeWrite();
  // Ends the write direction without close_notify: the TCP shutdown of the
  // write side alone, between two records; with `tornRecord`, after the
  // first half of one more record (the peer is left inside it). Later
  // writes fail. On plain TCP both are the TCP shutdown.
  awaitable<void> closeWriteWithoutCloseNotify(bool tornRecord);
  // Resets the connection: SO_LINGER 0, then close, so the peer gets RST.
  void reset();
  // Closes the socket (pending operations end with operation_aborted).
  void close();

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  struct Tls;
  // Sends what OpenSSL has written into the output BIO, in order.
  awaitable<error_code> flush();
  // Reads from the socket into the input BIO.
  awaitable<error_code> fill();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace vexa::testbed
