// One TLS client connection without I/O: the handshake, the record layer and
// the application data of a connection, driven by the bytes its caller moves.
//
// The caller owns the transport. It sends what pendingOutput() holds (then
// consumeOutput()), receives into receiveBuffer() (then commitReceived()),
// and asks the connection to go on:
//
//   TlsClient tls(options);
//   tls.start();                        // the ClientHello is now pending output
//   loop: send pending output;
//         if (*tls.advanceHandshake() == Progress::Done) break;
//         receive into receiveBuffer(); commitReceived(n);
//   then: readApplicationData() / writeApplicationData() / writeCloseNotify()
//
// Failures are tls errors (tls_error.hpp). When a failure has an alert to
// send, the alert record is queued in pendingOutput() before the call
// returns: the caller sends it, then closes the transport. A failed
// connection stays failed: every later call returns ConnectionUnusable or
// the first error.
//
// TLS 1.3 (RFC 8446): full handshakes with (EC)DHE, no PSK, no early data,
// no client certificate (a CertificateRequest, whose context must be empty,
// is answered with an empty Certificate, as a browser without one does). Middlebox compatibility mode:
// a 32-byte legacy session id and one change_cipher_spec record before the
// client's second flight (before the second ClientHello after a
// HelloRetryRequest, else before the Finished flight).
//
// TLS 1.0, 1.1 and 1.2, when the profile offers them and the server selects
// one (tls12_handshake.hpp): full handshakes with ECDHE or RSA key
// transport, extended master secret when the server agrees, no resumption,
// no client certificate, no renegotiation.
//
// Once the handshake is over (completed or failed) the connection drops
// what only the handshake needed: ephemeral key pairs, handshake and master
// secrets (wiped as they go), and its pointers to the options' profile and
// random source, which their owner may then free.
//
// A server cannot make the connection work without progress: besides the
// record layer's bounds on skipped records (record_layer.hpp), more than
// kMaxHandshakeMessagesWithoutData handshake messages after the handshake
// with no application data between them are unexpected_message, and the
// answers of the connection's own (a KeyUpdate, a refusal of renegotiation)
// stop once pendingOutput() holds kMaxQueuedOutput bytes with one of them
// still waiting: a server that asks and never reads cannot make the output
// grow without bound.
#pragma once

#include "common/error.hpp"
#include "tls/handshake/connection_parameters.hpp"
#include "tls/record/record_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexa::tls {

class TlsClient {
 public:
  enum class Progress { NeedInput, Done };

  // Post-handshake messages (tickets, KeyUpdates, HelloRequests) the
  // server may send in a row before application data must come.
  static constexpr int kMaxHandshakeMessagesWithoutData = 32;
  // Unsent output past which the server's requests get no answer while one
  // still waits (see above): one record's worth.
  static constexpr std::size_t kMaxQueuedOutput = 16384;

  explicit TlsClient(TlsClientOptions options);
  ~TlsClient();
  TlsClient(TlsClient&&) noexcept;
  TlsClient& operator=(TlsClient&&) noexcept;

  // Builds the ClientHello and queues it. Once.
  Result<void> start();

  // --- Transport side.

  // Bytes to send, in order; they stay until consumeOutput().
  std::span<const uint8_t> pendingOutput() const;
  void consumeOutput(std::size_t n);
  // Moves the whole pending output into `into` (what it held is dropped),
  // as consumeOutput() of all of it would, without copying: the engine keeps
  // `into`'s former storage for the output that follows, so a caller that
  // passes the same buffer each time, once its bytes are sent, reuses two
  // buffers for ever.
  void takeOutput(RecordBuffer& into);

  // Room for up to `n` received bytes; commitReceived(k) takes the first k.
  std::span<uint8_t> receiveBuffer(std::size_t n);
  void commitReceived(std::size_t n);
  // True when no received byte waits for the rest of its record or of its
  // handshake message: an end of the transport here cuts nothing short.
  bool atRecordBoundary() const;

  // --- Handshake.

  // Runs the handshake as far as the received bytes allow. Done once the
  // server's Finished verified and the client's Finished is queued.
  Result<Progress> advanceHandshake();
  bool handshakeComplete() const;
  const NegotiatedParameters& negotiated() const;
  // Whether the connection still holds handshake state: a ClientHello with
  // its key pairs, a key schedule, handshake secrets, a TLS 1.0-1.2
  // handshake, the options' profile or random source. True until the
  // handshake completes or fails, false afterwards; for tests.
  bool holdsHandshakeState() const;

  // --- Application data, after the handshake.

  // Copies up to `out.size()` bytes of application data into `out`. Zero
  // means more received bytes are needed. Post-handshake messages are
  // handled on the way (TLS 1.3: NewSessionTicket ignored, KeyUpdate applied
  // and, when requested, answered in pendingOutput(); TLS 1.2: HelloRequest
  // answered with a warning no_renegotiation alert; no answer once
  // pendingOutput() holds kMaxQueuedOutput bytes with an answer still
  // waiting). The server's close_notify is PeerClosed: the end of its data.
  Result<std::size_t> readApplicationData(std::span<uint8_t> out);
  // Application data already decrypted and waiting for readApplicationData.
  std::size_t bufferedApplicationData() const;
  // Gives back the memory of the receive buffer and of the output when they
  // hold nothing (see RecordLayer::releaseIdleStorage); for a connection
  // that waits for its peer. Their capacities together, for tests.
  void releaseIdleBuffers();
  std::size_t bufferCapacity() const;

  // Protects `data` into pendingOutput().
  Result<void> writeApplicationData(std::span<const uint8_t> data);
  // Protects the concatenation of `pieces` into pendingOutput(): the same
  // records as one buffer of them all would make, records filled across the
  // pieces' boundaries.
  Result<void> writeApplicationDataGathered(std::span<const std::span<const uint8_t>> pieces);

  // Queues close_notify; nothing more is written afterwards.
  void writeCloseNotify();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::tls
