// The testbed in one object: its CA, the central server API, the JSON
// DNS-over-HTTPS resolver, the proxy server and a plain web service, each on
// a loopback port of its own, served by one io thread. Tests and benchmarks
// run it in-process; vexa-testbed runs it as a program.
//
//   auto testbed = Testbed::start({});          // ephemeral ports
//   curl --cacert testbed->caPath() testbed->centralUrl() + "/cities" …
//   testbed->setOverride("/get-server", *parseOverride("status=404,body=text"));
//   testbed->setProxyMisbehaviour(*parseProxyMisbehaviour("refuse,times=2"));
//   testbed->takeProxyDown(true); … testbed->bringProxyBack();
//   testbed->waitForRequests(1, 5s);
//   testbed->requests()[0].apiKey …
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "testbed/certificate_authority.hpp"
#include "testbed/https_server.hpp"
#include "testbed/misbehaviour.hpp"
#include "testbed/proxy_server.hpp"
#include "testbed/request_log.hpp"
#include "testbed/testbed_data.hpp"
#include "testbed/web_server.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexa::testbed {

struct TestbedOptions {
  std::string bindAddress = "127.0.0.1";  // an IP address
  uint16_t centralPort = 0;               // 0: an ephemeral port
  uint16_t dohPort = 0;                   // 0: an ephemeral port
  uint16_t proxyPort = 0;                 // 0: an ephemeral port
  uint16_t webPort = 0;                   // 0: an ephemeral port
  // Where ca.pem goes. Empty: a fresh directory under the system's temporary
  // directory, removed again when the testbed ends.
  std::filesystem::path stateDir;
  TestbedData data = TestbedData::defaults();
  std::map<std::string, Override> overrides;  // by request path
  DohMode dohMode = DohMode::normal;
  HttpsServerLimits limits;
  ProxyMisbehaviour proxyMisbehaviour;
  ProxyLimits proxyLimits;
  // The proxy server picks AES-128-GCM whenever the client offers it, in
  // TLS 1.3 and 1.2, instead of following the client's order (the
  // randomized hello puts CBC and ChaCha20 suites first as often as not).
  bool proxyPrefersAes128Gcm = false;
  // Called on the io thread for every request before it is logged and
  // answered (vexa-testbed prints it).
  std::function<void(const LoggedRequest&)> onRequest;
  // Each event of the proxy's WebSocket /udp endpoint ("ping keepalive",
  // "close 1000", ...).
  std::function<void(const std::string&)> onWebSocketEvent;
};

class Testbed {
 public:
  // Creates the CA, writes ca.pem, issues the servers' certificate (every
  // name of the data, localhost and 127.0.0.1) and the proxy's (the proxy
  // domains of the data and 127.0.0.1), binds the four ports and starts
  // serving. Fails when a port cannot be bound or the state directory cannot
  // be written.
  static Result<std::unique_ptr<Testbed>> start(TestbedOptions options);
  // Stops serving: open connections are cut.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  uint16_t centralPort() const { return central_->port(); }
  uint16_t dohPort() const { return doh_->port(); }
  uint16_t proxyPort() const { return proxy_->port(); }
  uint16_t webPort() const { return web_->port(); }
  std::string centralUrl() const;  // "https://127.0.0.1:PORT", no trailing slash
  std::string dohUrl() const;
  const std::filesystem::path& caPath() const { return caPath_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  const CertificateAuthority& ca() const { return ca_; }
  // SHA-256 of the proxy certificate's DER form, lower-case hex: the value
  // a certificate pin names.
  const std::string& proxyCertificateSha256() const { return proxyCertSha256_; }

  // Every request received so far, in order of arrival.
  std::vector<LoggedRequest> requests() const { return log_.entries(); }
  // Waits until `count` requests in all were received, at most `bound`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    return log_.waitForSize(count, bound);
  }
  void clearRequests() { log_.clear(); }

  // Misbehaviour, changed at run time; the next request sees the change.
  void setOverride(const std::string& path, const Override& o);
  void clearOverrides();
  void setDohMode(DohMode mode);
  // Runs `change` on the data under the testbed's lock.
  void updateData(const std::function<void(TestbedData&)>& change);

  ServerCounters centralCounters() const { return central_->counters(); }
  ServerCounters dohCounters() const { return doh_->counters(); }

  // The proxy's misbehaviour, replaced at run time; connections accepted
  // from now on see it. A `times` count starts afresh with each call.
  void setProxyMisbehaviour(const ProxyMisbehaviour& m);
  // The current one, `times` holding the connections it still applies to.
  ProxyMisbehaviour proxyMisbehaviour() const;
  ProxyCounters proxyCounters() const { return proxy_->counters(); }
  // The ClientHellos the proxy's TLS handshakes received, in order of
  // arrival (the handshake message whole): every one, up to the newest
  // kKeptClientHellos.
  static constexpr std::size_t kKeptClientHellos = 256;
  std::vector<std::vector<uint8_t>> clientHellos() const;

  // The proxy server going away and coming back on the same port: its
  // listener closes and every open connection is cut (reset when `reset`,
  // else closed), then it listens and serves again. Not from the io thread.
  void takeProxyDown(bool reset) { proxy_->goAway(reset); }
  Result<void> bringProxyBack() { return proxy_->comeBack(); }

 private:
  enum class Service { central, doh };
  Testbed(TestbedOptions options, CertificateAuthority ca);
  Reply answer(Service service, const Request& request);
  std::string baseUrl(uint16_t port) const;
  void logRequest(LoggedRequest entry);
  ProxyHooks proxyHooks();
  WebHooks webHooks();

  TestbedOptions options_;
  CertificateAuthority ca_;
  std::filesystem::path stateDir_;
  bool removeStateDir_ = false;
  std::filesystem::path caPath_;
  RequestLog log_;

  std::string proxyCertSha256_;

  mutable std::mutex mutex_;  // guards the six below
  TestbedData data_;
  std::map<std::string, Override> overrides_;
  DohMode dohMode_;
  ProxyMisbehaviour proxyMisbehaviour_;
  // Local ports of the proxy's live connections to targets, by which the web
  // service tells proxied requests from direct ones.
  std::multiset<uint16_t> proxiedPorts_;
  std::vector<std::vector<uint8_t>> clientHellos_;

  asio::io_context io_{1};
  std::unique_ptr<HttpsServer> central_;
  std::unique_ptr<HttpsServer> doh_;
  std::unique_ptr<ProxyServer> proxy_;
  std::unique_ptr<WebServer> web_;
  std::thread thread_;
};

// The lines vexa-testbed prints once it serves:
//   ca-file <path of ca.pem>
//   central-url <central server base URL>
//   doh-url <resolver base URL>
//   proxy-port <port of the proxy server>
//   proxy-cert-sha256 <SHA-256 of the proxy certificate, lower-case hex>
//   web-port <port of the web service>
std::vector<std::string> startLines(const Testbed& testbed);

}  // namespace vexa::testbed
