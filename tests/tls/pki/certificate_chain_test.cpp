/*
 * Checks that parsing a server's Certificate message gives back the certificates as sent, or
 * refuses the message with the right alert. Apart from the RFC 8448 message, the certificates are
 * issued once in ders(), framed as TLS 1.3 or TLS 1.2 bodies, and then left whole, edited by hand
 * or cut short before they reach a parser. A parsed chain is compared by its DER bytes and its
 * decoded leaf. A refusal is compared by the alert that alertOf() derives from the error code and,
 * where a row gives one, by the message. Trust, names and dates play no part here.
 */
#include "tls/pki/certificate_chain.hpp"

#include "tls/hex.hpp"
#include "tls/protocol/tls_error.hpp"
#include "tls/rfc8448_trace.hpp"
#include "tls/test_certificates.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vexa::tls {
namespace {

using test::CertificateTemplate;
using test::fromHex;
using test::issueCertificate;
using test::KeyType;
using test::makeKey;
using test::tls12CertificateBody;
using test::tls13CertificateBody;

// Extension numbers handed to the TLS 1.3 parser as the ones the ClientHello sent; an entry
// extension outside that list is refused.
constexpr uint16_t kStatusRequest = 5;
constexpr uint16_t kSct = 18;
constexpr uint16_t kBothRequested[] = {kStatusRequest, kSct};

// Takes the left side by value, so the caller's vector stays as it was and the copy is what grows.
// The bad bodies below are put together with it.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two small certificates (an EC key each), shared by the tests.
struct Ders {
  std::vector<uint8_t> leaf;
  // The CA certificate that issued the leaf, so the pair is a real chain in sending order.
  std::vector<uint8_t> other;
};
// Issued on the first call and kept until the process ends, so the returned reference stays valid
// and the tests that compare bytes see the same certificates throughout.
const Ders& ders() {
  static const Ders d = [] {
    const auto ca =
        issueCertificate({.commonName = "ca", .isCa = true}, makeKey(KeyType::P256), nullptr);
    const auto leaf = issueCertificate({.commonName = "leaf"}, makeKey(KeyType::P256), &ca);
    return Ders{leaf.der(), ca.der()};
  }();
  return d;
}

// An empty optional, for an error with no alert to send, equals no AlertDescription, so the
// comparisons below then fail rather than pass.
std::optional<AlertDescription> alertOf(const Error& error) { return alertToSend(error.code()); }

TEST(CertificateChain, Tls13ChainKeepsOrderBytesAndDecodings) {
  const auto& d = ders();
  // Entry extensions: an OCSP response and an SCT list, both requested.
  const std::vector<uint8_t> extensions = {0, 12, 0, 5, 0, 3, 1, 2, 3, 0, 18, 0, 1, 9};
  const auto chain =
      parseTls13Certificate(tls13CertificateBody({d.leaf, d.other}, extensions), kBothRequested);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->der.size(), 2u);
  ASSERT_EQ(chain->certificates.size(), 2u);
  EXPECT_EQ(chain->der[0], d.leaf);
  EXPECT_EQ(chain->der[1], d.other);
  EXPECT_TRUE(std::ranges::equal(chain->leafDer(), d.leaf));
  // The decoded leaf is the same certificate.
  unsigned char* encoded = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which the caller has to free.
  // The comparison is an EXPECT, so the free still runs when it fails.
  const int length = i2d_X509(chain->leaf(), &encoded);
  EXPECT_EQ(std::vector<uint8_t>(encoded, encoded + length), d.leaf);
  OPENSSL_free(encoded);
}

TEST(CertificateChain, ParsesTheCertificateMessageOfRfc8448) {
  const auto message = fromHex(test::rfc8448::kCertificate);
  // Skips one byte of message type and three of length, since the parser takes the body alone.
  const auto body = std::span<const uint8_t>(message).subspan(4);  // handshake header
  const auto chain = parseTls13Certificate(body, {});
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->der.size(), 1u);
  // 0x1b0 is 432 bytes.
  EXPECT_EQ(chain->der[0].size(), 0x1b0u);
  EXPECT_TRUE(EVP_PKEY_is_a(X509_get0_pubkey(chain->leaf()), "RSA"));
}

TEST(CertificateChain, AcceptsTenCertificatesAndRefusesEleven) {
  // Copies of one certificate are enough, because the parser counts entries and does not ask
  // whether one issued the next. The expected text below spells out 10, so it has to change
  // together with kMaxChainCertificates.
  const std::vector<std::vector<uint8_t>> ten(kMaxChainCertificates, ders().leaf);
  auto eleven = ten;
  eleven.push_back(ders().leaf);
  EXPECT_TRUE(parseTls13Certificate(tls13CertificateBody(ten), {}).ok());
  EXPECT_TRUE(parseTls12Certificate(tls12CertificateBody(ten)).ok());
  // Both versions share the limit, the message and the alert, so one loop checks the two results.
  for (const auto& result : {parseTls13Certificate(tls13CertificateBody(eleven), {}),
                             parseTls12Certificate(tls12CertificateBody(eleven))}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "tls: server sent more than 10 certificates");
    EXPECT_EQ(alertOf(result.error()), AlertDescription::BadCertificate);
  }
}

// One row of a table of refused bodies, used for both protocol versions.
struct BadBody {
  std::string name;
  std::vector<uint8_t> body;
  AlertDescription alert;
  std::string message;  // expected text; empty: only the alert is checked
};

TEST(CertificateChain, Tls13RefusesBadBodiesWithTheirAlerts) {
  const auto& leaf = ders().leaf;
  const auto good = tls13CertificateBody({leaf});
  auto withTrailingByteInCertData = leaf;
  withTrailingByteInCertData.push_back(0);
  auto shortCertLength = good;
  // Byte 0 is the context length, bytes 1 to 3 the list length and bytes 4 to 6 the length of the
  // first cert_data, so index 6 is its lowest byte. The certificate's last byte then falls where
  // the extensions length starts.
  shortCertLength[6] -= 1;  // cert_data's length one too small: misreads the entry
  // The list length 5 is right: three bytes for a cert_data length of zero and two for an
  // extensions length of zero. The empty certificate is the one fault.
  const std::vector<uint8_t> emptyCertData = {0, 0, 0, 5, 0, 0, 0, 0, 0};
  // Broken framing expects DecodeError, while cert_data that is well framed but not exactly one
  // certificate expects BadCertificate. The entry without extensions has a list of 5 bytes, used
  // up by a three-byte length and two bytes of data, so nothing is left for the extensions length.
  // In the repeated extension, the block of 8 bytes is two empty extensions of type 18, four bytes
  // each. The non-empty context puts 1, 7 in place of the zero byte that starts a good body.
  const std::vector<BadBody> cases = {
      {"empty body", {}, AlertDescription::DecodeError, "tls: malformed certificate message"},
      {"context only", {0}, AlertDescription::DecodeError, "tls: malformed certificate message"},
      {"non-empty context",
       std::vector<uint8_t>{1, 7} + std::vector<uint8_t>(good.begin() + 1, good.end()),
       AlertDescription::IllegalParameter,
       "tls: server sent a non-empty certificate request context"},
      {"empty list",
       {0, 0, 0, 0},
       AlertDescription::DecodeError,
       "tls: server sent an empty certificate list"},
      {"byte after the list", good + std::vector<uint8_t>{0}, AlertDescription::DecodeError,
       "tls: malformed certificate message"},
      {"list longer than the body", {0, 0, 0, 9, 0, 0, 1}, AlertDescription::DecodeError, ""},
      {"entry without extensions",
       {0, 0, 0, 5, 0, 0, 2, 0x30, 0x00},
       AlertDescription::DecodeError,
       ""},
      {"empty cert_data", emptyCertData, AlertDescription::DecodeError, ""},
      {"cert_data length off by one", shortCertLength, AlertDescription::DecodeError, ""},
      {"cert_data not DER", tls13CertificateBody({{1, 2, 3, 4}}), AlertDescription::BadCertificate,
       ""},
      {"cert_data with a trailing byte", tls13CertificateBody({withTrailingByteInCertData}),
       AlertDescription::BadCertificate,
       "tls: failed to parse certificate from server: trailing data"},
      {"extension that has no place in an entry", tls13CertificateBody({leaf}, {0, 4, 0, 0, 0, 0}),
       AlertDescription::UnsupportedExtension, ""},
      {"the same extension twice", tls13CertificateBody({leaf}, {0, 8, 0, 18, 0, 0, 0, 18, 0, 0}),
       AlertDescription::IllegalParameter,
       "tls: server sent extension 18 twice in a certificate entry"},
      {"extension longer than its block", tls13CertificateBody({leaf}, {0, 4, 0, 18, 0, 1}),
       AlertDescription::DecodeError, ""},
      {"body over the size limit", std::vector<uint8_t>(kMaxCertificateMessageSize + 1, 0),
       AlertDescription::DecodeError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both extensions count as requested, so no row is refused merely because 5 or 18 was not
    // asked for.
    const auto result = parseTls13Certificate(c.body, kBothRequested);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(alertOf(result.error()), c.alert) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // An extension that may appear in an entry, but that this ClientHello did
  // not send.
  const uint16_t onlySct[] = {kSct};
  // The same empty extension 5 would count as requested under kBothRequested; here the list names
  // 18 alone, so the ClientHello decides the outcome and not the extension's number.
  const auto ocsp =
      parseTls13Certificate(tls13CertificateBody({leaf}, {0, 4, 0, 5, 0, 0}), onlySct);
  ASSERT_FALSE(ocsp.ok());
  EXPECT_EQ(ocsp.error().message(),
            "tls: server sent unrequested extension 5 in a certificate entry");
  EXPECT_EQ(alertOf(ocsp.error()), AlertDescription::UnsupportedExtension);
}

TEST(CertificateChain, Tls12RefusesBadBodiesWithTheirAlerts) {
  const auto& leaf = ders().leaf;
  // Serves twice: with a byte added as a bad body, and unchanged at the end to show that the
  // helper's framing is accepted.
  const auto good = tls12CertificateBody({leaf, ders().other});
  auto withTrailingByte = leaf;
  withTrailingByte.push_back(0);
  // A TLS 1.2 body is a three-byte list length and then certificates with three-byte lengths,
  // without context or extensions. So {0, 0, 3, 0, 0, 0} is a list holding one certificate of
  // length zero. In the TLS 1.3 form the context byte is read as the top byte of the list length,
  // which makes the list look about 256 times shorter than the bytes that follow.
  const std::vector<BadBody> cases = {
      {"empty body", {}, AlertDescription::DecodeError, "tls: malformed certificate message"},
      {"empty list",
       {0, 0, 0},
       AlertDescription::DecodeError,
       "tls: server sent an empty certificate list"},
      {"byte after the list", good + std::vector<uint8_t>{0}, AlertDescription::DecodeError, ""},
      {"empty certificate", {0, 0, 3, 0, 0, 0}, AlertDescription::DecodeError, ""},
      {"certificate not DER", tls12CertificateBody({{0x30, 0x03, 1, 2, 3}}),
       AlertDescription::BadCertificate, ""},
      {"certificate with a trailing byte", tls12CertificateBody({withTrailingByte}),
       AlertDescription::BadCertificate, ""},
      // A TLS 1.3 body is not a TLS 1.2 one.
      {"TLS 1.3 form", tls13CertificateBody({leaf}), AlertDescription::DecodeError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parseTls12Certificate(c.body);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(alertOf(result.error()), c.alert) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  const auto chain = parseTls12Certificate(good);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(chain->der, (std::vector<std::vector<uint8_t>>{leaf, ders().other}));
}

// Each proper prefix is tried, from no bytes to all but the last. A cut either falls inside the
// list length or leaves fewer bytes than that length claims, so the alert is the same wherever it
// falls, even between two whole certificates.
TEST(CertificateChain, EveryTruncationIsADecodeError) {
  const auto tls13 = tls13CertificateBody({ders().leaf, ders().other}, {0, 4, 0, 18, 0, 0});
  const auto tls12 = tls12CertificateBody({ders().leaf, ders().other});
  for (std::size_t n = 0; n < tls13.size(); ++n) {
    const auto result = parseTls13Certificate(std::span(tls13).first(n), kBothRequested);
    // ASSERT stops at the first wrong cut, and n tells how many bytes were kept.
    ASSERT_FALSE(result.ok()) << n;
    ASSERT_EQ(alertOf(result.error()), AlertDescription::DecodeError) << n;
  }
  for (std::size_t n = 0; n < tls12.size(); ++n) {
    const auto result = parseTls12Certificate(std::span(tls12).first(n));
    ASSERT_FALSE(result.ok()) << n;
    ASSERT_EQ(alertOf(result.error()), AlertDescription::DecodeError) << n;
  }
}

}  // namespace
}  // namespace vexa::tls
