/*
 * Builds the testbed and routes its traffic. start creates the CA, issues the certificates, binds
 * the four listeners and then runs io_ on one thread. Central and resolver requests arrive in
 * answer, which logs them, builds the normal reply from data_ and lays a matching override over
 * it; the proxy and web servers call back through hooks. The setters run on the caller's thread
 * while those callbacks run on the io thread, so the state they share is touched under mutex_. The
 * callbacks hold a raw pointer to the Testbed, which is why the destructor ends the thread before
 * releasing the servers.
 */
#include "testbed/testbed.hpp"

#include "testbed/central_api.hpp"
#include "testbed/doh_resolver.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace vexa::testbed {
namespace {

// mkdtemp replaces the X's in place, so the pattern is a writable string and afterwards holds the
// name of the directory it created.
Result<std::filesystem::path> makeTemporaryDir() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error(fmt::format("no temporary directory: {}", ec.message()), ec);
  std::string pattern = (base / "vexa-testbed-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // errno is captured before the message is formatted, since formatting may change it.
    const std::error_code err(errno, std::generic_category());
    return Error(fmt::format("mkdtemp {}: {}", pattern, err.message()), err);
  }
  return std::filesystem::path(pattern);
}

}  // namespace

// The copies read options_, not the parameter, which has been moved from by then. This relies on
// options_ being declared before the other members. Changes at run time touch the copies, so
// options_ keeps the starting values.
Testbed::Testbed(TestbedOptions options, CertificateAuthority ca)
    : options_(std::move(options)),
      ca_(std::move(ca)),
      data_(options_.data),
      overrides_(options_.overrides),
      dohMode_(options_.dohMode),
      proxyMisbehaviour_(options_.proxyMisbehaviour) {}

// Each early return after the object exists destroys a half-built Testbed. The destructor copes
// with that: the thread may not be joinable, the server pointers may be null, and a temporary
// directory already made is removed.
Result<std::unique_ptr<Testbed>> Testbed::start(TestbedOptions options) {
  error_code ec;
  // Parsed before options is moved into the object below. It takes a literal address; no host name
  // is looked up.
  const auto bindAddress = asio::ip::make_address(options.bindAddress, ec);
  if (ec) return Error(fmt::format("bind address {}: {}", options.bindAddress, ec.message()), ec);

  auto ca = CertificateAuthority::create("vexa-testbed CA");
  if (!ca) return Error::wrapWithContext("creating the CA", ca.error());
  // The constructor is private, so std::make_unique could not call it. From here on the settings
  // are read through t->options_.
  std::unique_ptr<Testbed> t(new Testbed(std::move(options), std::move(*ca)));

  if (t->options_.stateDir.empty()) {
    auto dir = makeTemporaryDir();
    if (!dir) return dir.error();
    t->stateDir_ = *dir;
    // Set just for a directory made here, so one the caller named is left in place at the end.
    t->removeStateDir_ = true;
  } else {
    t->stateDir_ = t->options_.stateDir;
    std::error_code made;
    std::filesystem::create_directories(t->stateDir_, made);
    if (made) {
      return Error(fmt::format("state directory {}: {}", t->stateDir_.string(), made.message()),
                   made);
    }
  }
  auto caPath = t->ca_.writeCaPem(t->stateDir_);
  if (!caPath) return caPath.error();
  t->caPath_ = *caPath;

  // localhost first: the first name is also the subject's common name.
  std::vector<std::string> names{"localhost"};
  // certificateNames returns a fresh vector, so moving strings out of it does not disturb data_.
  for (auto& n : t->data_.certificateNames()) {
    if (n != "localhost") names.push_back(std::move(n));
  }
  std::vector<std::string> addresses{"127.0.0.1"};
  if (!bindAddress.is_unspecified() && bindAddress.to_string() != "127.0.0.1") {
    addresses.push_back(bindAddress.to_string());
  }
  auto identity = t->ca_.issue(names, addresses);
  if (!identity) return Error::wrapWithContext("issuing the server certificate", identity.error());
  // Both certificates take their names from the data as it is now. A later updateData changes the
  // answers but does not reissue them.
  auto proxyIdentity = t->ca_.issue(t->data_.proxyDomains(), addresses);
  if (!proxyIdentity) {
    return Error::wrapWithContext("issuing the proxy certificate", proxyIdentity.error());
  }
  t->proxyCertSha256_ = proxyIdentity->sha256Hex();

  // The object is on the heap, so this pointer stays good when the unique_ptr is handed to the
  // caller.
  Testbed* self = t.get();
  auto central = HttpsServer::listen(
      t->io_, *identity, {bindAddress, t->options_.centralPort},
      [self](const Request& r) { return self->answer(Service::central, r); }, t->options_.limits);
  if (!central) return Error::wrapWithContext("central server", central.error());
  t->central_ = std::move(*central);
  auto doh = HttpsServer::listen(
      t->io_, *identity, {bindAddress, t->options_.dohPort},
      [self](const Request& r) { return self->answer(Service::doh, r); }, t->options_.limits);
  if (!doh) return Error::wrapWithContext("resolver", doh.error());
  t->doh_ = std::move(*doh);
  auto proxy = ProxyServer::listen(t->io_, *proxyIdentity, {bindAddress, t->options_.proxyPort},
                                   t->proxyHooks(), t->options_.proxyLimits,
                                   t->options_.proxyPrefersAes128Gcm);
  if (!proxy) return Error::wrapWithContext("proxy server", proxy.error());
  t->proxy_ = std::move(*proxy);
  auto web = WebServer::listen(t->io_, {bindAddress, t->options_.webPort}, t->webHooks());
  if (!web) return Error::wrapWithContext("web service", web.error());
  t->web_ = std::move(*web);

  // Serving begins once all four ports are bound, so a failed bind returns before a server has
  // started. The thread comes last because io_context::run returns when it has no work.
  t->central_->start();
  t->doh_->start();
  t->proxy_->start();
  t->web_->start();
  t->thread_ = std::thread([self] { self->io_.run(); });
  return t;
}

// Stopping and joining come first: after that no handler on the io thread can reach these members.
// It must not run on the io thread itself, for instance from onRequest, because a thread cannot
// join itself.
Testbed::~Testbed() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // The servers' sessions end with the io_context; their shared state
  // outlives the servers until then.
  central_.reset();
  doh_.reset();
  proxy_.reset();
  web_.reset();
  if (removeStateDir_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(stateDir_, ignored);
  }
}

std::string Testbed::baseUrl(uint16_t port) const {
  error_code ec;
  auto address = asio::ip::make_address(options_.bindAddress, ec);
  if (ec || address.is_unspecified()) address = asio::ip::address_v4::loopback();
  if (address.is_v6()) return fmt::format("https://[{}]:{}", address.to_string(), port);
  return fmt::format("https://{}:{}", address.to_string(), port);
}

std::string Testbed::centralUrl() const { return baseUrl(centralPort()); }
std::string Testbed::dohUrl() const { return baseUrl(dohPort()); }

// An override equal to a default one removes the entry. The map is shared by both HTTPS services,
// so a path set here applies to whichever of them is asked for it.
void Testbed::setOverride(const std::string& path, const Override& o) {
  std::lock_guard lock(mutex_);
  if (o == Override{}) {
    overrides_.erase(path);
  } else {
    overrides_[path] = o;
  }
}

void Testbed::clearOverrides() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

void Testbed::setDohMode(DohMode mode) {
  std::lock_guard lock(mutex_);
  dohMode_ = mode;
}

// mutex_ is not recursive, so `change` must not call the setters or other methods here that lock
// it. Requests wait while it runs.
void Testbed::updateData(const std::function<void(TestbedData&)>& change) {
  std::lock_guard lock(mutex_);
  change(data_);
}

void Testbed::setProxyMisbehaviour(const ProxyMisbehaviour& m) {
  std::lock_guard lock(mutex_);
  proxyMisbehaviour_ = m;
}

ProxyMisbehaviour Testbed::proxyMisbehaviour() const {
  std::lock_guard lock(mutex_);
  return proxyMisbehaviour_;
}

// Runs without mutex_, so the onRequest callback may call the setters. The entry joins the log
// after the callback returns, so whoever waits on the log finds the callback done.
void Testbed::logRequest(LoggedRequest entry) {
  if (options_.onRequest) options_.onRequest(entry);
  log_.add(std::move(entry));
}

std::vector<std::vector<uint8_t>> Testbed::clientHellos() const {
  std::lock_guard lock(mutex_);
  return clientHellos_;
}

ProxyHooks Testbed::proxyHooks() {
  ProxyHooks hooks;
  // Uses up one count per call: with times=2 the first call returns a copy holding 1, the second a
  // copy holding 0, and the third a default one. Without `times` it applies until replaced.
  hooks.takeMisbehaviour = [this] {
    std::lock_guard lock(mutex_);
    ProxyMisbehaviour& m = proxyMisbehaviour_;
    if (!m.active()) return ProxyMisbehaviour{};
    if (m.times) {
      if (*m.times == 0) return ProxyMisbehaviour{};
      --*m.times;
    }
    return m;
  };
  hooks.knowsUserKey = [this](const std::string& key) {
    std::lock_guard lock(mutex_);
    return data_.knowsUserKey(key);
  };
  // The match is exact and applyDataJson stores names in lower case, so the name must arrive that
  // way. An unknown name gives an empty list.
  hooks.resolve = [this](const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto known = data_.dns.find(name);
    return known == data_.dns.end() ? std::vector<std::string>{} : known->second;
  };
  hooks.onRequest = [this](LoggedRequest entry) { logRequest(std::move(entry)); };
  hooks.onClientHello = [this](std::vector<uint8_t> hello) {
    std::lock_guard lock(mutex_);
    // The newest ones are what tests look at; a long run keeps a bounded few.
    if (clientHellos_.size() == kKeptClientHellos) clientHellos_.erase(clientHellos_.begin());
    clientHellos_.push_back(std::move(hello));
  };
  hooks.onWebSocketEvent = [this](std::string event) {
    if (options_.onWebSocketEvent) options_.onWebSocketEvent(event);
  };
  // Connections to different targets can share a local port, hence a multiset. Erasing by iterator
  // drops one entry; erasing by value would also forget a connection that is still open.
  hooks.onTargetConnection = [this](uint16_t port, bool open) {
    std::lock_guard lock(mutex_);
    if (open) {
      proxiedPorts_.insert(port);
    } else if (const auto it = proxiedPorts_.find(port); it != proxiedPorts_.end()) {
      proxiedPorts_.erase(it);
    }
  };
  return hooks;
}

WebHooks Testbed::webHooks() {
  WebHooks hooks;
  // The proxy's local port on a connection to the web service is the peer port seen there, so the
  // two can be matched.
  hooks.fromProxy = [this](uint16_t port) {
    std::lock_guard lock(mutex_);
    return proxiedPorts_.contains(port);
  };
  hooks.onRequest = [this](LoggedRequest entry) { logRequest(std::move(entry)); };
  return hooks;
}

// Logging comes before the lock, so an override set from onRequest already shapes the reply to
// that same request.
Reply Testbed::answer(Service service, const Request& request) {
  LoggedRequest entry;
  entry.service = service == Service::central ? "central" : "doh";
  entry.method = request.method;
  entry.target = request.target;
  entry.apiKey = request.header("X-API-Key");
  entry.contentType = request.header("Content-Type");
  entry.accept = request.header("Accept");
  entry.body = request.body;
  logRequest(std::move(entry));

  // Held to the end, so that the reply and its override come from one state of the data.
  std::lock_guard lock(mutex_);
  Reply reply = service == Service::central ? centralAnswer(request, data_)
                                            : dohAnswer(request, data_, dohMode_);
  const auto o = overrides_.find(std::string(request.path()));
  if (o != overrides_.end()) {
    // Filled just for the wrongTypes body, whose content depends on the service asked.
    std::string wrongTypes;
    if (o->second.body == CannedBody::wrongTypes) {
      wrongTypes = service == Service::central ? centralWrongTypes(request, data_)
                                               : dohWrongTypes(request, data_);
    }
    applyOverride(o->second, reply, wrongTypes);
  }
  return reply;
}

// Needs a started testbed: the ports come from the servers themselves, since the options may hold
// 0.
std::vector<std::string> startLines(const Testbed& testbed) {
  return {"ca-file " + testbed.caPath().string(),
          "central-url " + testbed.centralUrl(),
          "doh-url " + testbed.dohUrl(),
          "proxy-port " + std::to_string(testbed.proxyPort()),
          "proxy-cert-sha256 " + testbed.proxyCertificateSha256(),
          "web-port " + std::to_string(testbed.webPort())};
}

}  // namespace vexa::testbed
