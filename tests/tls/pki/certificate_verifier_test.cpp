/*
 * Checks CertificateVerifier and checkCertificatePin against certificates issued at run time.
 * pki() makes one shared set of good and faulty certificates, the cases point into it, and chainOf
 * passes the chosen ones through the TLS 1.3 parser as if a server had sent them. Most tests give
 * the verifier a store that trusts a single root and compare the error text and alert. The system
 * store is built once per process, so its tests run in child processes that set the environment
 * before the first verifier is made.
 */
#include "tls/pki/certificate_verifier.hpp"

#include "support/environment.hpp"
#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vexa::tls {
namespace {

using test::CertificateTemplate;
using test::issueCertificate;
using test::KeyType;
using test::makeKey;
using test::TestCertificate;

// In OpenSSL's subjectAltName syntax, where "IP:::1" is the tag "IP:" followed by the address ::1.
// The expected mismatch messages list these names in this order, so a change here must be made
// there too.
constexpr const char* kLeafNames = "DNS:proxy.test,DNS:*.wild.test,IP:127.0.0.1,IP:::1";
// In seconds. Validity bounds are offsets from the time of issue, so -2 * kDay to -kDay is a
// period that ended a day ago.
constexpr long kDay = 24 * 3600;

// A root, an intermediate under it and a leaf under that for the names
// above, plus the faulty certificates the cases need; made once.
struct Pki {
  // The one root that the tests put in a trusted store.
  TestCertificate root;
  TestCertificate intermediate;
  TestCertificate leaf;
  // Sound in itself but in no trusted store, so chains ending here must fail for lack of trust.
  TestCertificate otherRoot;
  TestCertificate leafOfOtherRoot;
  TestCertificate selfSignedLeaf;
  TestCertificate expiredLeaf;
  TestCertificate notYetValidLeaf;
  TestCertificate expiredIntermediate;
  TestCertificate leafOfExpiredIntermediate;
  TestCertificate clientAuthLeaf;
  TestCertificate nonCaIntermediate;
  TestCertificate leafOfNonCa;
  TestCertificate sha1Leaf;
  TestCertificate forgedLeaf;
  TestCertificate partialWildcardLeaf;
  TestCertificate commonNameOnlyLeaf;
  TestCertificate dnsOnlyLeaf;
  TestCertificate rsaLeaf;
};

// Issues a P-256 leaf under the given issuer, with whatever the shape sets. The common name is
// always replaced by "leaf".
TestCertificate leafUnder(const TestCertificate& issuer, CertificateTemplate shape = {}) {
  // An empty list is filled in, so this helper cannot make a leaf without names; the leaf that has
  // only a common name is issued directly.
  if (shape.subjectAltName.empty()) shape.subjectAltName = kLeafNames;
  shape.commonName = "leaf";
  return issueCertificate(shape, makeKey(KeyType::P256), &issuer);
}

// Built on first use and kept until the process ends, so pointers to its members stay valid in
// every case table. C++ makes the initialization of a local static safe between threads. Issuers
// must be made before the certificates they sign.
const Pki& pki() {
  static const Pki p = [] {
    Pki k;
    k.root = issueCertificate({.commonName = "Test Root", .isCa = true, .extendedKeyUsage = ""},
                              makeKey(KeyType::P256), nullptr);
    k.intermediate =
        issueCertificate({.commonName = "Test Intermediate", .isCa = true, .extendedKeyUsage = ""},
                         makeKey(KeyType::P384), &k.root);
    k.leaf = leafUnder(k.intermediate);
    k.otherRoot =
        issueCertificate({.commonName = "Other Root", .isCa = true, .extendedKeyUsage = ""},
                         makeKey(KeyType::P256), nullptr);
    k.leafOfOtherRoot = leafUnder(k.otherRoot);
    // Carries the names the tests ask for, so it can be refused only for lack of trust and not for
    // its name.
    k.selfSignedLeaf = issueCertificate({.commonName = "proxy.test", .subjectAltName = kLeafNames},
                                        makeKey(KeyType::P256), nullptr);
    k.expiredLeaf = leafUnder(k.intermediate, {.notBefore = -2 * kDay, .notAfter = -kDay});
    k.notYetValidLeaf = leafUnder(k.intermediate, {.notBefore = kDay, .notAfter = 2 * kDay});
    k.expiredIntermediate = issueCertificate({.commonName = "Expired Intermediate",
                                              .isCa = true,
                                              .extendedKeyUsage = "",
                                              .notBefore = -2 * kDay,
                                              .notAfter = -kDay},
                                             makeKey(KeyType::P256), &k.root);
    // This leaf is itself within its validity period, so the expiry that is reported must come
    // from the intermediate.
    k.leafOfExpiredIntermediate = leafUnder(k.expiredIntermediate);
    k.clientAuthLeaf = leafUnder(k.intermediate, {.extendedKeyUsage = "clientAuth"});
    // May sign certificates by its key usage, but is no CA by its basic
    // constraints.
    k.nonCaIntermediate = issueCertificate({.commonName = "Not A CA",
                                            .basicConstraints = "critical,CA:FALSE",
                                            .keyUsage = "critical,keyCertSign,digitalSignature",
                                            .extendedKeyUsage = ""},
                                           makeKey(KeyType::P256), &k.root);
    k.leafOfNonCa = leafUnder(k.nonCaIntermediate);
    // Only the leaf's signature uses SHA-1; the rest of the chain is as in the good case.
    k.sha1Leaf = leafUnder(k.intermediate, {.digest = EVP_sha1()});
    // Names the intermediate as issuer but is signed by another key; without
    // key identifiers OpenSSL takes the intermediate as its issuer.
    const auto impostor = makeKey(KeyType::P384);
    // The impostor key is P-384 like the intermediate's own, so the signature has a plausible form
    // and fails only when it is checked.
    k.forgedLeaf = issueCertificate(
        {.commonName = "leaf", .subjectAltName = kLeafNames, .keyIdentifiers = false},
        makeKey(KeyType::P256), &k.intermediate, impostor.get());
    k.partialWildcardLeaf = leafUnder(k.intermediate, {.subjectAltName = "DNS:f*.part.test"});
    // Issued without a subjectAltName, so the name stands in the subject alone, where the verifier
    // must not look.
    k.commonNameOnlyLeaf =
        issueCertificate({.commonName = "cn.test"}, makeKey(KeyType::P256), &k.intermediate);
    k.dnsOnlyLeaf = leafUnder(k.intermediate, {.subjectAltName = "DNS:proxy.test"});
    k.rsaLeaf = issueCertificate({.commonName = "leaf", .subjectAltName = kLeafNames},
                                 makeKey(KeyType::Rsa2048), &k.intermediate);
    return k;
  }();
  return p;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// A store that trusts `root` alone.
std::unique_ptr<X509_STORE, StoreFree> storeWith(const TestCertificate& root) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The store takes its own reference to the certificate, so it does not depend on the caller
  // keeping root alive.
  test::check(store && X509_STORE_add_cert(store.get(), root.cert.get()) == 1, "store");
  return store;
}

// The chain as the server sends it, through the TLS 1.3 parser.
CertificateChain chainOf(std::vector<const TestCertificate*> certificates) {
  // The order given is the order sent: the leaf first, then the others in whatever order the case
  // wants.
  std::vector<std::vector<uint8_t>> ders;
  for (const auto* c : certificates) ders.push_back(c->der());
  auto chain = parseTls13Certificate(test::tls13CertificateBody(ders), {});
  // A chain that does not parse is a mistake in the test's setup and not a verification result, so
  // it is reported here.
  test::check(chain.ok(), "chain does not parse");
  return std::move(*chain);
}

constexpr std::string_view kPrefix = "tls: failed to verify certificate: x509: ";

struct Case {
  std::string name;
  // Pointers into pki(), which outlives the table.
  std::vector<const TestCertificate*> chain;  // leaf first
  std::string serverName;
  std::string reason;  // after kPrefix; empty: success
  // The default fills the rows that expect success, where the loop moves on before comparing
  // alerts.
  AlertDescription alert = AlertDescription::CloseNotify;
};

// Each failing row has one thing wrong: the name rows use a trusted chain, and the others ask for
// proxy.test, which their leaf covers. That ties the reason reported to the fault under test.
TEST(CertificateVerifier, VerifiesChainsNamesAndValidity) {
  const Pki& k = pki();
  // Declared before the verifier, which is handed the raw pointer, so the store is destroyed after
  // it.
  const auto store = storeWith(k.root);
  const CertificateVerifier verifier(store.get());
  const std::string unknownAuthority = "certificate signed by unknown authority";
  const std::string expired = "certificate has expired or is not yet valid";
  // A mismatch lists the leaf's names of the kind asked for: DNS names for a host name, addresses
  // for an IP literal. Asking for other.test thus gives "certificate is valid for proxy.test,
  // *.wild.test, not other.test".
  const std::string dnsNames = "certificate is valid for proxy.test, *.wild.test, not ";
  const std::string ipAddresses = "certificate is valid for 127.0.0.1, ::1, not ";
  const auto bad = AlertDescription::BadCertificate;
  const std::vector<Case> cases = {
      // Names that match.
      {"exact name", {&k.leaf, &k.intermediate}, "proxy.test", ""},
      {"name in capitals", {&k.leaf, &k.intermediate}, "PROXY.Test", ""},
      {"name with a trailing dot", {&k.leaf, &k.intermediate}, "proxy.test.", ""},
      {"wildcard label", {&k.leaf, &k.intermediate}, "a.wild.test", ""},
      {"IPv4 literal", {&k.leaf, &k.intermediate}, "127.0.0.1", ""},
      {"IPv6 literal", {&k.leaf, &k.intermediate}, "::1", ""},
      {"IPv6 literal in brackets", {&k.leaf, &k.intermediate}, "[::1]", ""},
      {"IPv4 literal with a trailing dot", {&k.leaf, &k.intermediate}, "127.0.0.1.", ""},
      {"IPv6 literal written out", {&k.leaf, &k.intermediate}, "0:0:0:0:0:0:0:1", ""},
      {"RSA leaf", {&k.rsaLeaf, &k.intermediate}, "proxy.test", ""},
      {"unrelated extra certificate", {&k.leaf, &k.otherRoot, &k.intermediate}, "proxy.test", ""},
      // Names that do not.
      {"other name", {&k.leaf, &k.intermediate}, "other.test", dnsNames + "other.test", bad},
      {"wildcard covers one label only",
       {&k.leaf, &k.intermediate},
       "a.b.wild.test",
       dnsNames + "a.b.wild.test",
       bad},
      {"wildcard does not cover its parent",
       {&k.leaf, &k.intermediate},
       "wild.test",
       dnsNames + "wild.test",
       bad},
      {"suffix of a name",
       {&k.leaf, &k.intermediate},
       "xproxy.test",
       dnsNames + "xproxy.test",
       bad},
      {"partial wildcard",
       {&k.partialWildcardLeaf, &k.intermediate},
       "foo.part.test",
       "certificate is valid for f*.part.test, not foo.part.test",
       bad},
      {"other IPv4 address",
       {&k.leaf, &k.intermediate},
       "127.0.0.2",
       ipAddresses + "127.0.0.2",
       bad},
      {"other IPv6 address", {&k.leaf, &k.intermediate}, "::2", ipAddresses + "::2", bad},
      {"IP address as a DNS name is not an IP name",
       {&k.dnsOnlyLeaf, &k.intermediate},
       "127.0.0.1",
       "certificate is valid for no IP addresses, not 127.0.0.1",
       bad},
      {"common name is never used",
       {&k.commonNameOnlyLeaf, &k.intermediate},
       "cn.test",
       "certificate is valid for no names, not cn.test",
       bad},
      // Chains that lead nowhere trusted.
      {"intermediate missing",
       {&k.leaf},
       "proxy.test",
       unknownAuthority,
       AlertDescription::UnknownCa},
      {"self-signed leaf",
       {&k.selfSignedLeaf},
       "proxy.test",
       unknownAuthority,
       AlertDescription::UnknownCa},
      {"untrusted root",
       {&k.leafOfOtherRoot, &k.otherRoot},
       "proxy.test",
       unknownAuthority,
       AlertDescription::UnknownCa},
      // Validity periods.
      {"expired leaf",
       {&k.expiredLeaf, &k.intermediate},
       "proxy.test",
       expired,
       AlertDescription::CertificateExpired},
      {"leaf not yet valid",
       {&k.notYetValidLeaf, &k.intermediate},
       "proxy.test",
       expired,
       AlertDescription::CertificateExpired},
      {"expired intermediate",
       {&k.leafOfExpiredIntermediate, &k.expiredIntermediate},
       "proxy.test",
       expired,
       AlertDescription::CertificateExpired},
      // What the certificates allow.
      {"client authentication only",
       {&k.clientAuthLeaf, &k.intermediate},
       "proxy.test",
       "certificate is not valid for server authentication",
       AlertDescription::UnsupportedCertificate},
      {"issuer that is no CA",
       {&k.leafOfNonCa, &k.nonCaIntermediate},
       "proxy.test",
       "certificate chain has an issuer that may not issue certificates",
       bad},
      {"SHA-1 signature",
       {&k.sha1Leaf, &k.intermediate},
       "proxy.test",
       "certificate uses a key or signature algorithm that is too weak",
       bad},
      {"forged signature",
       {&k.forgedLeaf, &k.intermediate},
       "proxy.test",
       "certificate signature is invalid",
       bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verifier.verify(chainOf(c.chain), c.serverName);
    if (c.reason.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a success.
      EXPECT_TRUE(result.ok()) << result.error().message();
      continue;
    }
    EXPECT_FALSE(result.ok());
    // An unexpected success has no error to read; skipping it lets the remaining cases still run.
    if (result.ok()) continue;
    EXPECT_EQ(result.error().message(), std::string(kPrefix) + c.reason);
    EXPECT_EQ(alertToSend(result.error().code()), c.alert);
  }
}

// The chain is the good one from the tests above, so the name alone causes the refusal. Brackets
// are accepted around ::1 there, but not around a host name or an IPv4 address here.
TEST(CertificateVerifier, RefusesToVerifyWithoutAServerNameOrForOneNeverSent) {
  const auto store = storeWith(pki().root);
  const CertificateVerifier verifier(store.get());
  // Names the ClientHello refuses too: what is verified is what was sent.
  for (const std::string name : {"", ".", "[proxy.test]", "[127.0.0.1]", "proxy test"}) {
    SCOPED_TRACE(name);
    const auto result = verifier.verify(chainOf({&pki().leaf, &pki().intermediate}), name);
    ASSERT_FALSE(result.ok());
    // InternalError and not BadCertificate: the fault lies in the name asked for on this side, not
    // in what the server sent.
    EXPECT_EQ(alertToSend(result.error().code()), AlertDescription::InternalError);
  }
}

// Certificates the system distrusts: a chain through one is refused,
// wherever it stands in the chain, though the chain leads to a trusted root.
TEST(CertificateVerifier, RefusesAChainThroughADistrustedCertificate) {
  const Pki& k = pki();
  const auto store = storeWith(k.root);
  const std::string distrusted =
      std::string(kPrefix) + "certificate chain includes a certificate the system distrusts";
  struct DistrustCase {
    std::string name;
    std::vector<const TestCertificate*> distrusted;
    bool refused;
  };
  // The chain sent is always the leaf and the intermediate. The root comes from the store, so its
  // case shows that distrust is applied to the chain as built, and that it outweighs being
  // trusted.
  const std::vector<DistrustCase> cases = {
      {"the intermediate", {&k.intermediate}, true},
      {"the leaf", {&k.leaf}, true},
      {"the trusted root", {&k.root}, true},
      {"among others", {&k.otherRoot, &k.selfSignedLeaf, &k.intermediate}, true},
      // Distrust names certificates, not names or keys: another certificate
      // of the same issuer is not distrusted with it.
      {"another leaf of the same intermediate", {&k.rsaLeaf}, false},
      {"an unrelated root", {&k.otherRoot}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> ders;
    for (const auto* certificate : c.distrusted) ders.push_back(certificate->der());
    // An empty DER sequence. It is added in every case, so the rows that expect success also show
    // that such an entry does not spoil the list.
    ders.push_back({0x30, 0x00});  // not a certificate: matches nothing here
    // Distrust is given at construction, so each case needs a verifier of its own; the store is
    // shared.
    const CertificateVerifier verifier(store.get(), DistrustedCertificates::fromDer(ders));
    const auto result = verifier.verify(chainOf({&k.leaf, &k.intermediate}), "proxy.test");
    if (!c.refused) {
      EXPECT_TRUE(result.ok()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), distrusted);
    EXPECT_EQ(alertToSend(result.error().code()), AlertDescription::CertificateUnknown);
  }
}

// Four threads share one const verifier and the same two parsed chains, making 400 calls in all.
// Each thread alternates a chain that must pass with one that must fail, so state leaking from one
// call into another would show in either direction.
TEST(CertificateVerifier, VerifiesFromManyThreadsAtOnce) {
  const auto store = storeWith(pki().root);
  const CertificateVerifier verifier(store.get());
  // Parsed before the threads start, so that they share nothing but the verifier, the chains and
  // the counter.
  const auto good = chainOf({&pki().leaf, &pki().intermediate});
  const auto untrusted = chainOf({&pki().leafOfOtherRoot, &pki().otherRoot});
  // Atomic because all threads add to it; the one expectation is made afterwards on the main
  // thread.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!verifier.verify(good, "proxy.test").ok()) ++failures;
        if (verifier.verify(untrusted, "proxy.test").ok()) ++failures;
      }
    });
  }
  // The threads hold references to the locals above, so they must end before the count is read and
  // before those locals are destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// The system store: SSL_CERT_FILE or SSL_CERT_DIR name the trusted roots. Each
// case runs in a fresh process (a death test in the "threadsafe" style
// re-runs the test binary), where the store is not built yet, and exits with
// 0 when every check held, else with the number of the failed check.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // OpenSSL reads it. A failed write is not reported here, but shows later as a root that is not
  // found.
  std::ofstream(path) << text;
}

// Must run in a process that has not used the system store yet, after the environment variables
// are set. It leaves both variables changed, which is harmless because the process then exits.
int verifyWithSystemStore(std::string_view expectedOtherFailure) {
  // Without a store argument the verifier uses the system's roots, here those the environment
  // names.
  const CertificateVerifier verifier;
  if (!verifier.verify(chainOf({&pki().leaf, &pki().intermediate}), "proxy.test").ok()) return 1;
  const auto other =
      verifier.verify(chainOf({&pki().leafOfOtherRoot, &pki().otherRoot}), "proxy.test");
  // The success test comes first, so the message is read only when there is an error.
  if (other.ok() || other.error().message() != expectedOtherFailure) return 2;
  // The store is built once: changing the variables now changes nothing.
  vexa::test::setEnvironment("SSL_CERT_FILE", "/nonexistent/ca.pem");
  vexa::test::setEnvironment("SSL_CERT_DIR", "/nonexistent");
  // A second verifier, made after the change, shows that the roots belong to the process and not
  // to the first verifier.
  const CertificateVerifier later;
  if (!later.verify(chainOf({&pki().leaf, &pki().intermediate}), "proxy.test").ok()) return 3;
  return 0;
}

// Gives each test its own directory. In the "threadsafe" style the child runs SetUp and the test
// body again up to the death test, so it has its own directory and its own pki() with fresh keys.
// The root must therefore be written in the body before EXPECT_EXIT, so that the child writes the
// one it will verify against.
class SystemTrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before EXPECT_EXIT runs, as that is when the style is read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The random part keeps parent, child and parallel runs out of each other's directories.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("vexa-trust-" + std::to_string(std::random_device{}()));
    // Creates dir_ as well as the subdirectory, which stays empty unless a test fills it.
    std::filesystem::create_directories(dir_ / "hashed");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  // The full text, written out: a test of the prefix as well.
  static constexpr std::string_view otherFailure =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
};

TEST_F(SystemTrustStore, TakesTheRootsOfSslCertFile) {
  // Only the file holds a root. The directory variable points to an empty directory, so the
  // platform's default one cannot supply roots in its place.
  const auto file = dir_ / "roots.pem";
  writeFile(file, pki().root.pem());
  // The block must end the process itself, as a death test whose statement returns counts as
  // failed. The exit code carries the result, and the empty pattern accepts whatever is printed to
  // stderr.
  EXPECT_EXIT(
      {
        vexa::test::setEnvironment("SSL_CERT_FILE", file.string());
        vexa::test::setEnvironment("SSL_CERT_DIR", (dir_ / "hashed").string());  // empty
        std::exit(verifyWithSystemStore(otherFailure));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemTrustStore, TakesTheRootsOfSslCertDir) {
  // A hashed directory as c_rehash makes it: <subject hash>.0.
  char name[32];
  // OpenSSL finds an issuer in such a directory by the hash of its subject, so a file under
  // another name would not be seen. Eight hex digits, ".0" and the terminator take 11 of the 32
  // bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(pki().root.cert.get()));
  writeFile(dir_ / "hashed" / name, pki().root.pem());
  // The file variable names a file that does not exist, so the root can come only from the
  // directory, and the missing file must not keep the directory from being used.
  EXPECT_EXIT(
      {
        vexa::test::setEnvironment("SSL_CERT_FILE", (dir_ / "missing.pem").string());
        vexa::test::setEnvironment("SSL_CERT_DIR", (dir_ / "hashed").string());
        std::exit(verifyWithSystemStore(otherFailure));
      },
      ::testing::ExitedWithCode(0), "");
}

// The pin: SHA-256 of the leaf's DER as 64 lowercase hex digits.
TEST(CertificatePin, ComparesTheLeafDigestExactly) {
  const auto der = pki().leaf.der();
  std::array<uint8_t, 32> digest;
  test::check(
      EVP_Digest(der.data(), der.size(), digest.data(), nullptr, EVP_sha256(), nullptr) == 1,
      "sha256");
  const std::string pin = test::toHex(digest);
  std::string capitals = pin;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(capitals, pin);  // the digest has letters
  // Has the right length and only valid digits, so it can be refused only for its value.
  const std::string other(64, '0');

  EXPECT_TRUE(checkCertificatePin(der, pin).ok());
  // No pin: passes, with or without a certificate.
  EXPECT_TRUE(checkCertificatePin(der, "").ok());
  // An empty DER stands for a peer that sent no certificate.
  EXPECT_TRUE(checkCertificatePin({}, "").ok());

  struct Mismatch {
    std::string name;
    std::string pin;
  };
  // The comparison must not fold case, trim spaces or accept a prefix. The variants of 63 and 65
  // digits catch a comparison that stops at the shorter of the two.
  for (const Mismatch& m : std::vector<Mismatch>{{"capitals", capitals},
                                                 {"other digest", other},
                                                 {"prefix of the digest", pin.substr(0, 63)},
                                                 {"digest with one more digit", pin + "0"},
                                                 {"digest with spaces", " " + pin}}) {
    SCOPED_TRACE(m.name);
    const auto result = checkCertificatePin(der, m.pin);
    ASSERT_FALSE(result.ok());
    // The message repeats the expected pin exactly as given, capitals and spaces included, while
    // the digest found is in lowercase.
    EXPECT_EQ(result.error().message(),
              "certificate fingerprint mismatch: expected " + m.pin + ", got " + pin);
    EXPECT_EQ(alertToSend(result.error().code()), AlertDescription::BadCertificate);
  }

  // With a pin set, a missing certificate is an error of its own and not a mismatch against an
  // empty digest.
  const auto none = checkCertificatePin({}, pin);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no peer certificates");
}

}  // namespace
}  // namespace vexa::tls
