// Writes the seeds of the tls_handshake fuzz target that run the whole
// handshake and the connection after it in the engine's fuzzer mode
// (src/tls/record/fuzzer_mode.hpp), made from the scripted test servers'
// flights (tests/tls/handshake/scripted_tls_server.hpp,
// scripted_tls12_server.hpp):
//
//   tls_handshake_seeds <directory>
//
// Each scenario runs twice at once. The real engine, with the fuzz target's
// own options (Chrome profile, the all-zero seed, "proxy.fuzz.test"), meets
// the scripted server with real keys and a certificate it trusts: the
// handshake must complete and every record after it must read as expected,
// or the program fails. Meanwhile every record the server sends is kept as
// it was before protection, and the seed is those records under the fuzzer
// mode's null protection: what the fuzz build's client reads where the real
// one reads the protected records. A seed is the target's input: one byte
// for the size of the pieces it is fed in, then the server's bytes.
//
// The server's randoms and key shares are fresh on every run, so the seeds
// differ from run to run; any run's seeds do. ctest runs this program into
// the build directory, so a change of the engine or of the scripted servers
// that breaks a scenario shows there.
#include "tls/crypto/random_source.hpp"
#include "tls/handshake/scripted_tls12_server.hpp"
#include "tls/handshake/scripted_tls_server.hpp"
#include "tls/handshake/tls_client.hpp"
#include "tls/hello/client_hello_profile.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/test_certificates.hpp"

#include <openssl/x509_vfy.h>

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::tls::test {
namespace {

constexpr const char* kServerName = "proxy.fuzz.test";  // as the fuzz target's
constexpr uint8_t kHandshake = static_cast<uint8_t>(ContentType::Handshake);
constexpr uint8_t kApplicationData = static_cast<uint8_t>(ContentType::ApplicationData);
constexpr uint8_t kAlert = static_cast<uint8_t>(ContentType::Alert);

[[noreturn]] void fail(const std::string& scenario, const std::string& what) {
  throw std::runtime_error(scenario + ": " + what);
}

// --- The certificates: one CA, leaves for kServerName on P-256 and RSA.

struct Pki {
  TestCertificate ca;
  TestCertificate p256;
  TestCertificate rsa;
  std::unique_ptr<CertificateVerifier> verifier;
};

const Pki& pki() {
  static const Pki instance = [] {
    Pki p;
    CertificateTemplate caShape;
    caShape.commonName = "vexa fuzz seed CA";
    caShape.isCa = true;
    p.ca = issueCertificate(caShape, makeKey(KeyType::P256), nullptr);
    CertificateTemplate leaf;
    leaf.commonName = kServerName;
    leaf.subjectAltName = std::string("DNS:") + kServerName;
    p.p256 = issueCertificate(leaf, makeKey(KeyType::P256), &p.ca);
    p.rsa = issueCertificate(leaf, makeKey(KeyType::Rsa2048), &p.ca);
    X509_STORE* store = X509_STORE_new();
    check(store != nullptr && X509_STORE_add_cert(store, p.ca.cert.get()) == 1, "trust store");
    p.verifier = std::make_unique<CertificateVerifier>(store);
    X509_STORE_free(store);
    return p;
  }();
  return instance;
}

// The fuzz target's client, but for the verifier.
struct FuzzTargetClient {
  SeededRandom random{std::array<uint8_t, SeededRandom::kSeedSize>{}};
  TlsClient client;

  FuzzTargetClient() : client(options(random)) {}

  static TlsClientOptions options(RandomSource& random) {
    TlsClientOptions o;
    o.profile = &chrome133Profile();
    o.serverName = kServerName;
    o.random = &random;
    o.verifier = pki().verifier.get();
    return o;
  }

  Bytes takeOutput() {
    const auto pending = client.pendingOutput();
    Bytes out(pending.begin(), pending.end());
    client.consumeOutput(out.size());
    return out;
  }

  void give(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    auto room = client.receiveBuffer(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    client.commitReceived(bytes.size());
  }
};

// --- Null protection, as the fuzzer mode reads it.

void appendRecord(Bytes& out, uint8_t type, std::span<const uint8_t> content) {
  ByteWriter w(out);
  w.u8(type);
  w.u16(kTls12);
  w.u16Prefixed([&](ByteWriter& c) { c.bytes(content); });
}

// `records` as the fuzz build's client reads them: protected ones in the
// null form of `version`.
Bytes nullProtected(const std::vector<RecordOut>& records, uint16_t version) {
  Bytes out;
  for (const auto& r : records) {
    switch (r.form) {
      case RecordOut::Form::Plain:
        appendRecord(out, r.type, r.content);
        break;
      case RecordOut::Form::Protected:
        if (version == kTls13) {
          Bytes inner = r.content;
          inner.push_back(r.type);
          appendRecord(out, kApplicationData, inner);
        } else {
          appendRecord(out, r.type, r.content);
        }
        break;
      case RecordOut::Form::Raw:
        out.insert(out.end(), r.content.begin(), r.content.end());
        break;
    }
  }
  return out;
}

// --- After the handshake: steps of records, each sent by the real server
// and kept for the seed.

struct Step {
  std::vector<RecordOut> records;
  bool keyUpdate = false;          // TLS 1.3: a KeyUpdate, then the server's next key
  bool requestUpdate = false;
  std::string data;                // the application data these records carry
  bool closes = false;             // ends with close_notify
};

Step recordsStep(std::vector<RecordOut> records) {
  Step s;
  s.records = std::move(records);
  return s;
}
Step data(std::string text) {
  Step s = recordsStep(
      {{kApplicationData, Bytes(text.begin(), text.end()), RecordOut::Form::Protected}});
  s.data = std::move(text);
  return s;
}
Step handshakeMessageStep(uint8_t type, const Bytes& body) {
  return recordsStep({{kHandshake, handshakeMessage(type, body), RecordOut::Form::Protected}});
}
Step keyUpdate(bool requested) {
  Step s = handshakeMessageStep(handshake_type::kKeyUpdate, Bytes{uint8_t(requested ? 1 : 0)});
  s.keyUpdate = true;
  s.requestUpdate = requested;
  return s;
}
Step emptyRecord() { return recordsStep({{kApplicationData, {}, RecordOut::Form::Protected}}); }
Step warning(AlertDescription description) {
  return recordsStep({{kAlert, {1, static_cast<uint8_t>(description)}, RecordOut::Form::Protected}});
}
Step closeNotify() {
  Step s = warning(AlertDescription::CloseNotify);
  s.closes = true;
  return s;
}

Bytes ticket13() {
  Bytes out;
  ByteWriter w(out);
  w.u32(7200);
  w.u32(0x01020304);
  w.u8Prefixed([](ByteWriter& nonce) { nonce.u8(0); });
  w.u16Prefixed([](ByteWriter& t) { t.bytes(Bytes(64, 0x7A)); });
  w.u16Prefixed([](ByteWriter&) {});
  return out;
}

// Gives the real client `bytes` and reads every byte of application data
// they hold: it must be `expected`, and the reads end as `closes` says.
void readBack(const std::string& scenario, FuzzTargetClient& c, const Bytes& bytes,
              const std::string& expected, bool closes) {
  c.give(bytes);
  std::string got;
  std::array<uint8_t, 4096> buffer{};
  for (;;) {
    auto n = c.client.readApplicationData(buffer);
    if (!n) {
      if (closes && n.error().code() == make_error_code(TlsErrc::PeerClosed)) return;
      fail(scenario, "reading after the handshake: " + n.error().message());
    }
    if (*n == 0) break;
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got != expected) fail(scenario, "the client read other data");
  if (closes) fail(scenario, "close_notify did not end the reads");
}

struct Seed {
  std::string name;
  Bytes bytes;  // the server's, without the piece size
};

// --- TLS 1.3.

struct Scenario13 {
  std::string name;
  std::function<void(ServerScript&)> setup;
  const TestCertificate* leaf;
  std::vector<Step> after;
};

Seed run(const Scenario13& s) {
  ServerScript script;
  script.certificates = {s.leaf->der()};
  script.key = s.leaf->key.get();
  s.setup(script);
  std::vector<RecordOut> captured;
  bool flightCaptured = false;
  script.editFlight = [&](std::vector<RecordOut>& records) {
    captured = records;
    flightCaptured = true;
  };
  ScriptedTlsServer server(std::move(script));
  FuzzTargetClient c;
  Seed seed{s.name, {}};
  if (!c.client.start()) fail(s.name, "start");
  for (int round = 0; round < 4 && !c.client.handshakeComplete(); ++round) {
    auto answer = server.receive(c.takeOutput());
    if (!answer) fail(s.name, "server: " + answer.error().message());
    if (flightCaptured) {
      const Bytes flight = nullProtected(captured, kTls13);
      seed.bytes.insert(seed.bytes.end(), flight.begin(), flight.end());
      flightCaptured = false;
    } else {
      // A HelloRetryRequest and its change_cipher_spec: in the clear.
      seed.bytes.insert(seed.bytes.end(), answer->begin(), answer->end());
    }
    c.give(*answer);
    auto progress = c.client.advanceHandshake();
    if (!progress) fail(s.name, "handshake: " + progress.error().message());
  }
  if (!c.client.handshakeComplete()) fail(s.name, "the handshake did not complete");
  if (auto r = server.receive(c.takeOutput()); !r || !server.handshakeComplete()) {
    fail(s.name, "the server did not take the client's Finished");
  }
  for (const auto& step : s.after) {
    Result<Bytes> real = step.keyUpdate ? server.keyUpdate(step.requestUpdate) : server.send(step.records);
    if (!real) fail(s.name, "server: " + real.error().message());
    readBack(s.name, c, *real, step.data, step.closes);
    if (auto r = server.receive(c.takeOutput()); !r) fail(s.name, "server: " + r.error().message());
    const Bytes null = nullProtected(step.records, kTls13);
    seed.bytes.insert(seed.bytes.end(), null.begin(), null.end());
  }
  return seed;
}

// --- TLS 1.2.

struct Scenario12 {
  std::string name;
  std::function<void(Tls12ServerScript&)> setup;
  const TestCertificate* leaf;
  std::vector<Step> after;
};

Seed run(const Scenario12& s) {
  Tls12ServerScript script;
  script.certificates = {s.leaf->der()};
  script.key = s.leaf->key.get();
  s.setup(script);
  std::vector<RecordOut> captured;
  bool flightCaptured = false;
  auto capture = [&](std::vector<RecordOut>& records) {
    captured = records;
    flightCaptured = true;
  };
  script.editFirstFlight = capture;
  script.editLastFlight = capture;
  ScriptedTls12Server server(std::move(script));
  FuzzTargetClient c;
  Seed seed{s.name, {}};
  if (!c.client.start()) fail(s.name, "start");
  for (int round = 0; round < 4 && !c.client.handshakeComplete(); ++round) {
    auto answer = server.receive(c.takeOutput());
    if (!answer) fail(s.name, "server: " + answer.error().message());
    if (!flightCaptured) fail(s.name, "a flight passed by the hooks");
    const Bytes flight = nullProtected(captured, kTls12);
    seed.bytes.insert(seed.bytes.end(), flight.begin(), flight.end());
    flightCaptured = false;
    c.give(*answer);
    auto progress = c.client.advanceHandshake();
    if (!progress) fail(s.name, "handshake: " + progress.error().message());
  }
  if (!c.client.handshakeComplete() || !server.handshakeComplete()) {
    fail(s.name, "the handshake did not complete");
  }
  for (const auto& step : s.after) {
    auto real = server.send(step.records);
    if (!real) fail(s.name, "server: " + real.error().message());
    readBack(s.name, c, *real, step.data, step.closes);
    if (auto r = server.receive(c.takeOutput()); !r) fail(s.name, "server: " + r.error().message());
    const Bytes null = nullProtected(step.records, kTls12);
    seed.bytes.insert(seed.bytes.end(), null.begin(), null.end());
  }
  return seed;
}

// `times` times the request `request` and one byte of data: a server that
// asks and asks while the fuzz target's client sends nothing, past the
// output it answers into (TlsClient::kMaxQueuedOutput).
std::vector<Step> requestsAndData(int times, const Step& request) {
  std::vector<Step> steps;
  for (int i = 0; i < times; ++i) {
    steps.push_back(request);
    steps.push_back(data("x"));
  }
  return steps;
}

std::vector<Seed> allSeeds() {
  const std::string http = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::vector<Seed> seeds;
  const Scenario13 tls13[] = {
      {"tls13_x25519_aes128_ecdsa_h2",
       [](ServerScript& s) { s.alpn = "h2"; },
       &pki().p256,
       {handshakeMessageStep(handshake_type::kNewSessionTicket, ticket13()),
        handshakeMessageStep(handshake_type::kNewSessionTicket, ticket13()), data(http),
        keyUpdate(true), data("after an update the client answers"), keyUpdate(false),
        emptyRecord(), warning(AlertDescription::UserCanceled), data("last words"),
        closeNotify()}},
      {"tls13_hybrid_chacha_rsa_compressed_certificate_request_settings",
       [](ServerScript& s) {
         s.group = group::kX25519MlKem768;
         s.cipherSuite = 0x1303;
         s.alpn = "h2";
         s.applicationSettings = extension::kApplicationSettings;
         s.compressCertificate = true;
         s.requestCertificate = true;
       },
       &pki().rsa,
       {data(http), closeNotify()}},
      {"tls13_hello_retry_cookie_p256_aes256",
       [](ServerScript& s) {
         s.group = group::kSecp256r1;
         s.cipherSuite = 0x1302;
         s.helloRetryCookie = Bytes(24, 0xC0);
       },
       &pki().p256,
       {data(http), keyUpdate(true), data("x")}},
  };
  for (const auto& s : tls13) seeds.push_back(run(s));
  // A null-protected KeyUpdate is 11 bytes: 1600 of them pass 16 KiB.
  seeds.push_back(run(Scenario13{"tls13_key_update_requests_past_the_output_bound",
                                 [](ServerScript&) {}, &pki().p256,
                                 requestsAndData(1600, keyUpdate(true))}));

  const Scenario12 tls12[] = {
      {"tls12_ecdhe_ecdsa_gcm_ticket_ocsp_request_alpn",
       [](Tls12ServerScript& s) {
         s.sessionTicket = true;
         s.stapleOcsp = true;
         s.requestCertificate = true;
         s.alpn = "http/1.1";
       },
       &pki().p256,
       {data(http), handshakeMessageStep(handshake_type::kHelloRequest, {}), data("refused"),
        emptyRecord(), warning(AlertDescription::UserCanceled), data("end"), closeNotify()}},
      {"tls12_ecdhe_rsa_cbc_p256_no_ems",
       [](Tls12ServerScript& s) {
         s.cipherSuite = 0xC013;
         s.group = group::kSecp256r1;
         s.extendedMasterSecret = false;
       },
       &pki().rsa,
       {data(http), closeNotify()}},
      {"tls12_rsa_key_transport_cbc",
       [](Tls12ServerScript& s) { s.cipherSuite = 0x0035; },
       &pki().rsa,
       {data(http)}},
      {"tls12_ecdhe_rsa_chacha",
       [](Tls12ServerScript& s) { s.cipherSuite = 0xCCA8; },
       &pki().rsa,
       {data(http), handshakeMessageStep(handshake_type::kHelloRequest, {}), data("y")}},
  };
  for (const auto& s : tls12) seeds.push_back(run(s));
  // A null-protected alert is 7 bytes: 2400 refusals pass 16 KiB.
  seeds.push_back(run(Scenario12{"tls12_hello_requests_past_the_output_bound",
                                 [](Tls12ServerScript&) {}, &pki().p256,
                                 requestsAndData(2400, handshakeMessageStep(handshake_type::kHelloRequest, {}))}));
  return seeds;
}

}  // namespace
}  // namespace vexa::tls::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    const auto seeds = vexa::tls::test::allSeeds();
    for (const auto& seed : seeds) {
      // Pieces of 256 bytes, and for the first scenario of each version
      // pieces of 7 bytes, so that records and messages split across reads.
      const bool split = seed.name == "tls13_x25519_aes128_ecdsa_h2" ||
                         seed.name == "tls12_ecdhe_ecdsa_gcm_ticket_ocsp_request_alpn";
      for (const uint8_t piece : {uint8_t{0xFF}, uint8_t{0x06}}) {
        if (piece != 0xFF && !split) continue;
        const std::string name = "flight_" + seed.name + (piece == 0xFF ? "" : "_in_7_byte_pieces");
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.put(static_cast<char>(piece));
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
      }
    }
    std::printf("%zu scenarios written to %s\n", seeds.size(), dir.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tls_handshake_seeds: %s\n", e.what());
    return 1;
  }
}
