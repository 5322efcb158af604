// The client's TLS engine beside OpenSSL's own client, against OpenSSL
// servers in the same process.
//
// Handshake: one full TLS 1.3 handshake per iteration, the bytes moved
// through memory (no sockets), and only the client's own calls timed, in CPU
// time of the thread (the server's work runs on the same thread): our
// TlsClient with the Chrome 133 ClientHello (key shares X25519MLKEM768 and
// x25519; the server picks x25519), the same hello with the x25519 share
// alone, and OpenSSL's client offering x25519 alone. All verify the
// server's chain and name.
//
// TLS 1.2 handshake: the same, against a server held to TLS 1.2 with
// ECDHE over x25519 and AES-128-GCM (ECDHE_ECDSA or ECDHE_RSA by the leaf),
// no tickets: our client with the Chrome 133 hello without its hybrid share,
// and OpenSSL's client held to TLS 1.2 with the same suite and curve.
//
// Bulk: one TLS connection over loopback TCP to a libssl server on a thread
// of its own that sinks or sources bytes; an iteration moves 1 MiB through
// TlsStream (64 KiB writes, 32 KiB reads as the relay makes them), or through
// an OpenSSL client on a blocking socket with the same sizes. One pair per
// suite: TLS 1.3 with TLS_AES_128_GCM_SHA256 (ECDSA leaf), and a server held
// to TLS 1.2 with one suite of each family (RSA leaf): ECDHE-RSA AES-128-GCM,
// ECDHE-RSA ChaCha20-Poly1305, ECDHE-RSA AES-128-CBC with HMAC-SHA1 and RSA
// key transport AES-128-CBC with HMAC-SHA256. Our client offers the suite in
// its hello (Chrome 133's list, plus the suite where Chrome lacks it); the
// setup checks that both clients got the intended suite. OpenSSL's client
// does not offer encrypt_then_mac, which our engine does not speak, so both
// run CBC the same way (MAC, then encrypt).
//
// Stream against TCP: what the TLS tunnel costs beside a plain one. Each
// iteration moves 64 MiB through TlsStream over loopback to a lean libssl
// server (reading ahead, one socket write per SSL_write), then the same
// bytes over a plain TCP connection to a server that does the same without
// TLS, both driven alike (the relay's 32 KiB buffers, async_write and
// async_read_some on one thread; writes of 256 KiB too). First arg 0: the
// client writes (the server sinks); 1: the client reads (the server
// sources); 2: both at once (the server echoes). The time reported is the
// TLS one; the counters give both rates, TLS/TCP (the figure the tunnel's
// throughput goal is stated in), how busy the client's thread was and its
// CPU time per byte, TLS and TCP. TLS 1.3 and TLS 1.2 with AES-128-GCM.
#include "tls/handshake/tls_client.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "tls/test_certificates.hpp"
#include "tls/tls_stream.hpp"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vexa;
using asio::ip::tcp;
// The CPU time of the calling thread: the handshake benchmarks time the
// client's own calls, and on a shared machine wall time would also count the
// time the thread waited for a core.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
using Clock = ThreadCpuClock;

constexpr std::size_t kChunk = 1 << 20;        // bytes per bulk iteration
constexpr std::size_t kWriteSize = 64 * 1024;  // one TlsStream write's share
constexpr std::size_t kReadSize = 32 * 1024;   // the relay's buffer

// A bulk server writes on until its client went away: the failed write must
// not end the process.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

void require(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

// A CA and a leaf for "proxy.test" of the given key type, made once.
struct Pki {
  tls::test::TestCertificate ca;
  tls::test::TestCertificate leaf;
};

const Pki& pki(bool rsa) {
  static const auto make = [](tls::test::KeyType type) {
    tls::test::CertificateTemplate caShape;
    caShape.commonName = "bench CA";
    caShape.isCa = true;
    caShape.extendedKeyUsage.clear();
    Pki p;
    p.ca = tls::test::issueCertificate(caShape, tls::test::makeKey(tls::test::KeyType::P256),
                                       nullptr);
    tls::test::CertificateTemplate leaf;
    leaf.commonName = "proxy.test";
    leaf.subjectAltName = "DNS:proxy.test";
    p.leaf = tls::test::issueCertificate(leaf, tls::test::makeKey(type), &p.ca);
    return p;
  };
  static const Pki ecdsa = make(tls::test::KeyType::P256);
  static const Pki rsaPki = make(tls::test::KeyType::Rsa2048);
  return rsa ? rsaPki : ecdsa;
}

// The TLS 1.2 suite of the TLS 1.2 handshake benchmarks for the leaf's key.
const char* tls12HandshakeSuite(bool rsa) {
  return rsa ? "ECDHE-RSA-AES128-GCM-SHA256" : "ECDHE-ECDSA-AES128-GCM-SHA256";
}

// `tls12Suite` (OpenSSL's name) holds the server to TLS 1.2 and that one
// suite; without it the server speaks TLS 1.3 alone.
SslCtxPtr serverContext(const Pki& p, const char* tls12Suite = nullptr) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  require(ctx != nullptr, "SSL_CTX_new");
  if (tls12Suite != nullptr) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    require(SSL_CTX_set_cipher_list(ctx.get(), tls12Suite) == 1, "suite");
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  } else {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  }
  require(SSL_CTX_use_certificate(ctx.get(), p.leaf.cert.get()) == 1, "certificate");
  require(SSL_CTX_use_PrivateKey(ctx.get(), p.leaf.key.get()) == 1, "key");
  require(SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256") == 1, "suites");
  require(SSL_CTX_set1_groups_list(ctx.get(), "x25519:P-256:P-384") == 1, "groups");
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

SslCtxPtr clientContext(const Pki& p, const char* tls12Suite = nullptr) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  require(ctx != nullptr, "SSL_CTX_new");
  const bool tls12 = tls12Suite != nullptr;
  if (tls12) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    require(SSL_CTX_set_cipher_list(ctx.get(), tls12Suite) == 1, "suite");
    // Our engine runs CBC suites MAC-then-encrypt only; OpenSSL's client
    // does the same when it does not offer encrypt_then_mac.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_ENCRYPT_THEN_MAC);
  } else {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  }
  require(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), p.ca.cert.get()) == 1, "store");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  require(SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256") == 1, "suites");
  // TLS 1.2 names the curves of ECDSA certificates in the same list, so the
  // P-256 leaf needs P-256 there; x25519 stays the first choice.
  require(SSL_CTX_set1_groups_list(ctx.get(), tls12 ? "x25519:P-256" : "x25519") == 1, "groups");
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

tls::CertificateVerifier verifierFor(const Pki& p) {
  X509_STORE* store = X509_STORE_new();
  require(store != nullptr && X509_STORE_add_cert(store, p.ca.cert.get()) == 1, "store");
  tls::CertificateVerifier v(store);
  X509_STORE_free(store);
  return v;
}

// A server SSL on memory BIOs: bytes in through `in`, out through `out`.
struct MemoryServer {
  explicit MemoryServer(SSL_CTX* ctx) : ssl(SSL_new(ctx)) {
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both
    SSL_set_accept_state(ssl.get());
  }
  void feed(const uint8_t* data, std::size_t n) {
    if (n > 0) BIO_write(in, data, static_cast<int>(n));
  }
  std::size_t pending() const { return BIO_ctrl_pending(out); }
  void step() { (void)SSL_do_handshake(ssl.get()); }
  SslPtr ssl;
  BIO* in;
  BIO* out;
};

// Chrome 133's hello with its X25519MLKEM768 share left out: the same key
// exchange work as OpenSSL's client below.
const tls::ClientHelloProfile& chromeWithoutMlKem() {
  static const tls::ClientHelloProfile profile = [] {
    tls::ClientHelloProfile p = tls::chrome133Profile();
    p.name = "chrome-133-x25519-share";
    p.supportedGroups = {tls::kGrease, 0x001d, 0x0017, 0x0018};
    p.keyShareGroups = {tls::kGrease, 0x001d};
    require(tls::validateProfile(p).ok(), "profile");
    return p;
  }();
  return profile;
}

// Our client, I/O-free, against a libssl server in memory. Only the client's
// calls are timed.
void handshakeVexa(benchmark::State& state, const tls::ClientHelloProfile& profile,
                   bool tls12 = false) {
  const bool rsa = state.range(0) == 1;
  const Pki& p = pki(rsa);
  auto serverCtx = serverContext(p, tls12 ? tls12HandshakeSuite(rsa) : nullptr);
  const auto verifier = verifierFor(p);
  tls::SystemRandom random;
  for (auto _ : state) {
    MemoryServer server(serverCtx.get());
    Clock::duration clientTime{};
    auto t0 = Clock::now();
    tls::TlsClientOptions options;
    options.profile = &profile;
    options.serverName = "proxy.test";
    options.random = &random;
    options.verifier = &verifier;
    tls::TlsClient client(std::move(options));
    require(client.start().ok(), "start");
    clientTime += Clock::now() - t0;
    for (int round = 0;; ++round) {
      require(round < 10, "handshake does not end");
      t0 = Clock::now();
      auto progress = client.advanceHandshake();
      clientTime += Clock::now() - t0;
      if (!progress) throw std::runtime_error(progress.error().message());
      auto out = client.pendingOutput();
      server.feed(out.data(), out.size());
      client.consumeOutput(out.size());
      if (*progress == tls::TlsClient::Progress::Done) break;
      server.step();
      const std::size_t n = server.pending();
      auto room = client.receiveBuffer(n);
      BIO_read(server.out, room.data(), static_cast<int>(n));
      client.commitReceived(n);
    }
    server.step();  // the server takes the client's Finished
    require(SSL_is_init_finished(server.ssl.get()) == 1, "server handshake");
    require(client.negotiated().group == 0x001d, "x25519 chosen");
    require(client.negotiated().version == (tls12 ? 0x0303 : 0x0304), "version");
    state.SetIterationTime(std::chrono::duration<double>(clientTime).count());
  }
  state.SetLabel(state.range(0) == 1 ? "RSA-2048 leaf" : "ECDSA P-256 leaf");
}

void BM_HandshakeVexaChrome133(benchmark::State& state) {
  handshakeVexa(state, tls::chrome133Profile());
}
BENCHMARK(BM_HandshakeVexaChrome133)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HandshakeVexaX25519Share(benchmark::State& state) {
  handshakeVexa(state, chromeWithoutMlKem());
}
BENCHMARK(BM_HandshakeVexaX25519Share)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// OpenSSL's client (x25519 share only) against the same server.
void handshakeOpenSsl(benchmark::State& state, bool tls12) {
  const bool rsa = state.range(0) == 1;
  const Pki& p = pki(rsa);
  const char* suite = tls12 ? tls12HandshakeSuite(rsa) : nullptr;
  auto serverCtx = serverContext(p, suite);
  auto clientCtx = clientContext(p, suite);
  for (auto _ : state) {
    MemoryServer server(serverCtx.get());
    Clock::duration clientTime{};
    auto t0 = Clock::now();
    SslPtr client(SSL_new(clientCtx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(client.get(), in, out);
    SSL_set_connect_state(client.get());
    SSL_set_tlsext_host_name(client.get(), "proxy.test");
    SSL_set1_host(client.get(), "proxy.test");
    clientTime += Clock::now() - t0;
    std::vector<uint8_t> buffer;
    for (int round = 0;; ++round) {
      require(round < 10, "handshake does not end");
      t0 = Clock::now();
      const int r = SSL_do_handshake(client.get());
      clientTime += Clock::now() - t0;
      buffer.resize(BIO_ctrl_pending(out));
      BIO_read(out, buffer.data(), static_cast<int>(buffer.size()));
      server.feed(buffer.data(), buffer.size());
      if (r == 1) break;
      require(SSL_get_error(client.get(), r) == SSL_ERROR_WANT_READ, "client handshake");
      server.step();
      buffer.resize(server.pending());
      BIO_read(server.out, buffer.data(), static_cast<int>(buffer.size()));
      BIO_write(in, buffer.data(), static_cast<int>(buffer.size()));
    }
    server.step();
    require(SSL_is_init_finished(server.ssl.get()) == 1, "server handshake");
    state.SetIterationTime(std::chrono::duration<double>(clientTime).count());
  }
  state.SetLabel(state.range(0) == 1 ? "RSA-2048 leaf" : "ECDSA P-256 leaf");
}

void BM_HandshakeOpenSslX25519(benchmark::State& state) { handshakeOpenSsl(state, false); }
BENCHMARK(BM_HandshakeOpenSslX25519)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Tls12HandshakeVexaX25519(benchmark::State& state) {
  handshakeVexa(state, chromeWithoutMlKem(), true);
}
BENCHMARK(BM_Tls12HandshakeVexaX25519)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Tls12HandshakeOpenSslX25519(benchmark::State& state) { handshakeOpenSsl(state, true); }
BENCHMARK(BM_Tls12HandshakeOpenSslX25519)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- Bulk.

// One suite of the bulk benchmarks.
struct BulkSuite {
  uint16_t id;
  const char* tls12Name;  // OpenSSL's name of a TLS 1.2 suite; null: TLS 1.3
  bool rsaLeaf;
};

constexpr BulkSuite kTls13Aes128Gcm{0x1301, nullptr, false};
constexpr BulkSuite kTls12Aes128Gcm{0xc02f, "ECDHE-RSA-AES128-GCM-SHA256", true};
constexpr BulkSuite kTls12ChaCha20{0xcca8, "ECDHE-RSA-CHACHA20-POLY1305", true};
constexpr BulkSuite kTls12Aes128CbcSha{0xc013, "ECDHE-RSA-AES128-SHA", true};
constexpr BulkSuite kTls12Aes128CbcSha256{0x003c, "AES128-SHA256", true};

// Chrome 133's hello, with `suite` added at the end where Chrome does not
// offer it. One profile per suite, kept for the whole run.
const tls::ClientHelloProfile& profileOffering(uint16_t suite) {
  static std::map<uint16_t, tls::ClientHelloProfile> profiles;
  auto [it, added] = profiles.try_emplace(suite, tls::chrome133Profile());
  if (added) {
    auto& suites = it->second.cipherSuites;
    if (std::find(suites.begin(), suites.end(), suite) == suites.end()) {
      it->second.name = "chrome-133-plus-suite";
      suites.push_back(suite);
      require(tls::validateProfile(it->second).ok(), "profile");
    }
  }
  return it->second;
}

void requireSuite(uint16_t negotiated, uint16_t wanted) {
  if (negotiated != wanted) {
    char what[96];
    std::snprintf(what, sizeof what, "negotiated suite 0x%04x, not the intended 0x%04x",
                  negotiated, wanted);
    throw std::runtime_error(what);
  }
}

enum class ServerRole { sink, source, echo };

ServerRole roleOf(const benchmark::State& state) {
  return state.range(0) == 0 ? ServerRole::sink : ServerRole::source;
}

// A libssl server for one connection on a thread of its own: it sinks every
// byte, or sends an endless stream, or echoes what it reads, until the
// client goes away. A `lean` one reads ahead (several records per socket
// read) and sends the records of one SSL_write in one socket write, as the
// client under test does, so that it is less often the slower end.
class BulkServer {
 public:
  BulkServer(ServerRole role, const BulkSuite& suite, bool lean = false)
      : ctx_(serverContext(pki(suite.rsaLeaf), suite.tls12Name)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this, role, lean] { serve(role, lean); });
  }
  ~BulkServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve(ServerRole role, bool lean) {
    tcp::socket socket = acceptor_.accept();
    SslPtr ssl(SSL_new(ctx_.get()));
    if (lean) {
      SSL_set_read_ahead(ssl.get(), 1);
      SSL_set_default_read_buffer_len(ssl.get(), 4 * (5 + 16384 + 256));
      // Reads straight from the socket, writes through a buffer flushed
      // after each SSL_write; the SSL owns both (the socket BIO twice).
      BIO* raw = BIO_new_socket(static_cast<int>(socket.native_handle()), BIO_NOCLOSE);
      BIO* buffered = BIO_new(BIO_f_buffer());
      require(raw != nullptr && buffered != nullptr &&
                  BIO_set_write_buffer_size(buffered, 256 * 1024) == 1 && BIO_up_ref(raw) == 1,
              "server BIOs");
      SSL_set_bio(ssl.get(), raw, BIO_push(buffered, raw));
    } else {
      SSL_set_fd(ssl.get(), socket.native_handle());
    }
    if (SSL_accept(ssl.get()) != 1) return;
    const auto write = [&](const char* data, int n) {
      return SSL_write(ssl.get(), data, n) == n && (!lean || BIO_flush(SSL_get_wbio(ssl.get())) == 1);
    };
    std::vector<char> buffer(64 * 1024, 'x');
    if (role == ServerRole::sink) {
      while (SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size())) > 0) {
      }
    } else if (role == ServerRole::echo) {
      for (;;) {
        const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0 || !write(buffer.data(), n)) break;
      }
    } else {
      while (write(buffer.data(), static_cast<int>(buffer.size()))) {
      }
    }
  }

  SslCtxPtr ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

void finishBulk(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.SetLabel(roleOf(state) == ServerRole::sink ? "client writes" : "client reads");
}

// A TlsStream on `io` with its handshake done against the server at `port`,
// in `suite`; `verifier` outlives it.
tls::TlsStream handshakenStream(asio::io_context& io, uint16_t port, const BulkSuite& suite,
                                const tls::CertificateVerifier& verifier) {
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  tls::TlsClientOptions options;
  options.profile = &profileOffering(suite.id);
  options.serverName = "proxy.test";
  options.verifier = &verifier;
  tls::TlsStream stream(std::move(socket), std::move(options));
  bool shaken = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await stream.handshake();
    shaken = r.ok();
    if (!r) fprintf(stderr, "%s\n", r.error().message().c_str());
  }, asio::detached);
  io.run();
  io.restart();
  require(shaken, "handshake");
  requireSuite(stream.negotiated().cipherSuite, suite.id);
  return stream;
}

// Our TlsStream, driven by completion handlers as the relay drives it.
void BM_BulkVexaTlsStream(benchmark::State& state, const BulkSuite& suite) {
  const auto role = roleOf(state);
  BulkServer server(role, suite);
  asio::io_context io(1);
  const auto verifier = verifierFor(pki(suite.rsaLeaf));
  tls::TlsStream stream = handshakenStream(io, server.port(), suite, verifier);

  std::vector<char> buffer(role == ServerRole::sink ? kWriteSize : kReadSize, 'x');
  for (auto _ : state) {
    std::size_t moved = 0;
    error_code failure;
    std::function<void(error_code, std::size_t)> next = [&](error_code ec, std::size_t n) {
      moved += n;
      if (ec) failure = ec;
      if (ec || moved >= kChunk) return;
      if (role == ServerRole::sink) {
        stream.async_write_some(asio::buffer(buffer), next);
      } else {
        stream.async_read_some(asio::buffer(buffer), next);
      }
    };
    next({}, 0);
    io.restart();
    io.run();
    require(!failure, "bulk transfer");
  }
  finishBulk(state);
  stream.close();
}

// OpenSSL's client on a blocking socket.
void BM_BulkOpenSslClient(benchmark::State& state, const BulkSuite& suite) {
  const auto role = roleOf(state);
  BulkServer server(role, suite);
  auto ctx = clientContext(pki(suite.rsaLeaf), suite.tls12Name);
  asio::io_context io(1);
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), server.port()});
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), socket.native_handle());
  SSL_set_tlsext_host_name(ssl.get(), "proxy.test");
  SSL_set1_host(ssl.get(), "proxy.test");
  require(SSL_connect(ssl.get()) == 1, "handshake");
  requireSuite(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl.get())), suite.id);

  std::vector<char> buffer(role == ServerRole::sink ? kWriteSize : kReadSize, 'x');
  for (auto _ : state) {
    std::size_t moved = 0;
    while (moved < kChunk) {
      const int n = role == ServerRole::sink
                        ? SSL_write(ssl.get(), buffer.data(), static_cast<int>(buffer.size()))
                        : SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
      require(n > 0, "bulk transfer");
      moved += static_cast<std::size_t>(n);
    }
  }
  finishBulk(state);
  ssl.reset();
  error_code ignored;
  socket.close(ignored);
}

// Arg 0: the client writes; Arg 1: the client reads.
#define VEXA_BULK_PAIR(name, suite)                                                     \
  BENCHMARK_CAPTURE(BM_BulkVexaTlsStream, name, suite)                                   \
      ->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);                    \
  BENCHMARK_CAPTURE(BM_BulkOpenSslClient, name, suite)                                   \
      ->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)

VEXA_BULK_PAIR(Tls13Aes128Gcm, kTls13Aes128Gcm);
VEXA_BULK_PAIR(Tls12EcdheAes128Gcm, kTls12Aes128Gcm);
VEXA_BULK_PAIR(Tls12EcdheChaCha20, kTls12ChaCha20);
VEXA_BULK_PAIR(Tls12EcdheAes128CbcSha, kTls12Aes128CbcSha);
VEXA_BULK_PAIR(Tls12RsaAes128CbcSha256, kTls12Aes128CbcSha256);

// --- Stream against TCP.

constexpr std::size_t kStreamTotal = std::size_t{64} << 20;  // bytes per direction and iteration
constexpr std::size_t kRelayChunk = 32 * 1024;               // the relay's buffer, both ways

// A plain TCP server for one connection on a thread of its own, the
// BulkServer's roles without TLS.
class PlainServer {
 public:
  explicit PlainServer(ServerRole role) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this, role] { serve(role); });
  }
  ~PlainServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve(ServerRole role) {
    tcp::socket socket = acceptor_.accept();
    std::vector<char> buffer(64 * 1024, 'x');
    error_code ec;
    for (;;) {
      if (role == ServerRole::source) {
        asio::write(socket, asio::buffer(buffer), ec);
        if (ec) return;
        continue;
      }
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      if (role == ServerRole::echo) {
        asio::write(socket, asio::buffer(buffer.data(), n), ec);
        if (ec) return;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// Moves kStreamTotal bytes through `stream` in the role's directions, as the
// relay does (async_write of a full buffer of `writeSize` bytes,
// async_read_some into one of kRelayChunk), and returns the wall time it
// took.
template <typename Stream>
std::chrono::nanoseconds pumpStream(asio::io_context& io, Stream& stream, ServerRole role,
                                    std::size_t writeSize) {
  struct Pump {
    Pump(Stream& s, std::size_t writeSize) : stream(s), out(writeSize, 'x') {}
    Stream& stream;
    std::vector<char> out;
    std::vector<char> in = std::vector<char>(kRelayChunk);
    std::size_t written = 0;
    std::size_t read = 0;
    error_code failure;
  } pump(stream, writeSize);
  struct WriteStep {
    Pump* p;
    void operator()(error_code ec, std::size_t n) const {
      p->written += n;
      if (ec) p->failure = ec;
      if (ec || p->written >= kStreamTotal) return;
      const std::size_t size = std::min(p->out.size(), kStreamTotal - p->written);
      asio::async_write(p->stream, asio::buffer(p->out.data(), size), *this);
    }
  };
  struct ReadStep {
    Pump* p;
    void operator()(error_code ec, std::size_t n) const {
      p->read += n;
      if (ec) p->failure = ec;
      if (ec || p->read >= kStreamTotal) return;
      const std::size_t size = std::min(p->in.size(), kStreamTotal - p->read);
      p->stream.async_read_some(asio::buffer(p->in.data(), size), *this);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  if (role != ServerRole::source) WriteStep{&pump}({}, 0);
  if (role != ServerRole::sink) ReadStep{&pump}({}, 0);
  io.restart();
  io.run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  require(!pump.failure, "stream transfer");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

void BM_StreamAgainstTcp(benchmark::State& state, const BulkSuite& suite) {
  const auto role = static_cast<ServerRole>(state.range(0));
  const auto writeSize = static_cast<std::size_t>(state.range(1));
  BulkServer tlsServer(role, suite, /*lean=*/true);
  PlainServer tcpServer(role);
  asio::io_context io(1);
  const auto verifier = verifierFor(pki(suite.rsaLeaf));
  tls::TlsStream stream = handshakenStream(io, tlsServer.port(), suite, verifier);
  tcp::socket plain(io);
  plain.connect({asio::ip::address_v4::loopback(), tcpServer.port()});

  double tlsSeconds = 0;
  double tcpSeconds = 0;
  double tlsCpuSeconds = 0;
  double tcpCpuSeconds = 0;
  for (auto _ : state) {
    auto cpuStart = Clock::now();
    const auto tlsTime = pumpStream(io, stream, role, writeSize);
    tlsCpuSeconds += std::chrono::duration<double>(Clock::now() - cpuStart).count();
    cpuStart = Clock::now();
    const auto tcpTime = pumpStream(io, plain, role, writeSize);
    tcpCpuSeconds += std::chrono::duration<double>(Clock::now() - cpuStart).count();
    tlsSeconds += std::chrono::duration<double>(tlsTime).count();
    tcpSeconds += std::chrono::duration<double>(tcpTime).count();
    state.SetIterationTime(std::chrono::duration<double>(tlsTime).count());
  }
  const double ways = role == ServerRole::echo ? 2 : 1;
  const double bytes = static_cast<double>(state.iterations()) * kStreamTotal * ways;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["TLS_MiB/s"] = bytes / tlsSeconds / (1 << 20);
  state.counters["TCP_MiB/s"] = bytes / tcpSeconds / (1 << 20);
  state.counters["TLS/TCP"] = tcpSeconds / tlsSeconds;
  // The client thread's share of a core while the TLS bytes moved: near 1,
  // the client is what limits them; well below, the server or the kernel.
  state.counters["TLS_client_busy"] = tlsCpuSeconds / tlsSeconds;
  // The client thread's CPU per byte moved, user and kernel: what the
  // client's own work costs, whoever limits the rate.
  state.counters["TLS_client_ns/B"] = tlsCpuSeconds * 1e9 / bytes;
  state.counters["TCP_client_ns/B"] = tcpCpuSeconds * 1e9 / bytes;
  state.SetLabel(role == ServerRole::sink     ? "client writes"
                 : role == ServerRole::source ? "client reads"
                                              : "both ways");
  stream.close();
  plain.close();
}

// Args: the role (0: the client writes; 1: it reads; 2: both at once), the
// size of the client's writes (the relay's, and a writer of larger buffers).
#define VEXA_STREAM_AGAINST_TCP(name, suite)                                          \
  BENCHMARK_CAPTURE(BM_StreamAgainstTcp, name, suite)                                  \
      ->Args({0, 32 << 10})->Args({0, 256 << 10})->Args({1, 32 << 10})                \
      ->Args({2, 32 << 10})->UseManualTime()->Unit(benchmark::kMillisecond)

VEXA_STREAM_AGAINST_TCP(Tls13Aes128Gcm, kTls13Aes128Gcm);
VEXA_STREAM_AGAINST_TCP(Tls12EcdheAes128Gcm, kTls12Aes128Gcm);

}  // namespace

BENCHMARK_MAIN();
