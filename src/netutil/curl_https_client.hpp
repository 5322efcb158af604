// The shared HTTPS client on libcurl.
//
// One libcurl multi handle runs on a thread of its own: send() hands the
// prepared transfer over through a mutex-guarded queue and wakes the thread,
// which drives every transfer with curl_multi_poll/curl_multi_perform and
// posts each result to the executor of the operation's completion handler
// (the awaiting coroutine's). No io thread ever blocks on a transfer.
//
// Every transfer shares the multi handle's connection cache, so a request to
// a host with an idle pooled connection costs no new TCP or TLS handshake;
// HTTP/2 is used when the server offers it over TLS, HTTP/1.1 otherwise.
// Certificates are verified (peer and host name) against the system's trust
// store, or SSL_CERT_FILE / SSL_CERT_DIR when set. Proxies come from the
// environment as libcurl reads them (HTTPS_PROXY, HTTP_PROXY, NO_PROXY).
// Redirects are followed (at most 10). Each request has one overall time
// limit; its body is bounded by kMaxResponseBody.
//
// Errors: a transport failure keeps libcurl's text, the code's description
// followed by the details ("Couldn't connect to server: Failed to connect to
// 127.0.0.1 port 1 after 0 ms: Connection refused"), with a code of
// curlCategory() (an expired time limit compares equal to
// std::errc::timed_out); an oversized body fails with "response body too
// large"; a cancelled request with asio::error::operation_aborted.
#pragma once

#include "netutil/https_client.hpp"

#include <memory>
#include <string>
#include <system_error>

namespace vexa::netutil {

// Error codes of libcurl transfers (CURLcode values).
const std::error_category& curlCategory();

struct CurlHttpsClientOptions {
  // Trust store: a PEM bundle and a hashed certificate directory; empty for
  // libcurl's built-in default (the system's store).
  std::string caFile;
  std::string caDir;
  // Idle connections kept for reuse, across all hosts. A resolver that
  // speaks HTTP/1.1 takes one connection per lookup in flight, and a
  // browser's burst of proxied connections puts dozens in flight: a pool
  // smaller than the burst closed what the burst had opened, and the next
  // one paid a TLS handshake per lookup again (32 clients at once: under
  // 300 connections per second, all of a core spent in handshakes).
  long maxCachedConnections = 64;

  // The defaults with the trust store taken from SSL_CERT_FILE and
  // SSL_CERT_DIR, which libcurl itself does not read.
  static CurlHttpsClientOptions fromEnvironment();
};

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(CurlHttpsClientOptions options = CurlHttpsClientOptions::fromEnvironment());
  // Stops the transfer thread; requests still pending complete with an
  // error (operation_aborted). The executors of pending requests must still
  // be alive then.
  ~CurlHttpsClient() override;
  CurlHttpsClient(const CurlHttpsClient&) = delete;
  CurlHttpsClient& operator=(const CurlHttpsClient&) = delete;

  // Safe to call from any thread and any number of coroutines at once.
  // Cancelling the awaiting coroutine removes the transfer and completes it
  // with operation_aborted.
  awaitable<Result<HttpResponse>> send(HttpRequest request) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexa::netutil
