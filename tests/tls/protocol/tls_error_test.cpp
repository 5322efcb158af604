// The tls error category (its three ranges, the alert each code sends, the
// messages) and the cipher suite table.
#include "tls/protocol/tls_error.hpp"

#include "tls/protocol/alert.hpp"
#include "tls/protocol/cipher_suite.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vexa::tls {
namespace {

TEST(Alert, EveryAlertHasItsWireValueAndNames) {
  struct Case {
    AlertDescription alert;
    uint8_t wire;
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {AlertDescription::CloseNotify, 0, "close_notify", "close notify"},
      {AlertDescription::BadRecordMac, 20, "bad_record_mac", "bad record mac"},
      {AlertDescription::HandshakeFailure, 40, "handshake_failure", "handshake failure"},
      {AlertDescription::UnknownCa, 48, "unknown_ca", "unknown ca"},
      {AlertDescription::DecryptError, 51, "decrypt_error", "decrypt error"},
      {AlertDescription::InappropriateFallback, 86, "inappropriate_fallback",
       "inappropriate fallback"},
      {AlertDescription::NoRenegotiation, 100, "no_renegotiation", "no renegotiation"},
      {AlertDescription::BadCertificateStatusResponse, 113, "bad_certificate_status_response",
       "bad certificate status response"},
      {AlertDescription::NoApplicationProtocol, 120, "no_application_protocol",
       "no application protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<uint8_t>(c.alert), c.wire);
    EXPECT_EQ(alertName(c.alert), c.name);
    EXPECT_EQ(alertText(c.alert), c.text);
    EXPECT_EQ(alertFromByte(c.wire), c.alert);
  }
  EXPECT_EQ(std::size(detail::kAlertNames), 28u);
  std::set<uint8_t> seen;
  for (const auto& entry : detail::kAlertNames) {
    EXPECT_TRUE(seen.insert(static_cast<uint8_t>(entry.alert)).second) << entry.name;
    std::string spaced(entry.name);
    for (char& ch : spaced) ch = ch == '_' ? ' ' : ch;
    EXPECT_EQ(spaced, entry.text);
  }
  EXPECT_EQ(alertFromByte(21), std::nullopt);  // reserved decryption_failed
  EXPECT_EQ(alertName(static_cast<AlertDescription>(255)), "unknown_alert");
  EXPECT_EQ(alertText(static_cast<AlertDescription>(21)), "unknown alert");
}

TEST(TlsError, EveryAlertMapsToASentAndAReceivedCode) {
  for (const auto& entry : detail::kAlertNames) {
    SCOPED_TRACE(entry.name);
    const int wire = static_cast<uint8_t>(entry.alert);
    const std::error_code sent = sentAlert(entry.alert);
    const std::error_code received = receivedAlert(entry.alert);
    EXPECT_EQ(sent.category(), tlsCategory());
    EXPECT_EQ(sent.value(), 0x100 + wire);
    EXPECT_EQ(received.value(), 0x200 + wire);
    EXPECT_EQ(alertToSend(sent), entry.alert);
    EXPECT_EQ(alertToSend(received), std::nullopt);  // never answer an alert with one
    EXPECT_EQ(receivedAlertOf(received), entry.alert);
    EXPECT_EQ(receivedAlertOf(sent), std::nullopt);
    EXPECT_EQ(sent.message(), entry.text);
    EXPECT_EQ(received.message(), "remote error: tls: " + std::string(entry.text));
  }
  // The named enumerators sit where the helpers put them.
  EXPECT_EQ(sentAlert(AlertDescription::BadRecordMac), TlsErrc::SentBadRecordMac);
  EXPECT_EQ(receivedAlert(AlertDescription::UnknownCa), TlsErrc::ReceivedUnknownCa);
  EXPECT_EQ(std::string(tlsCategory().name()), "tls");
}

TEST(TlsError, MessagesAndAlertsOfEachRange) {
  struct Case {
    const char* name;
    TlsErrc code;
    std::string_view detail;
    std::string message;
    std::optional<AlertDescription> alert;
  };
  const Case cases[] = {
      {"received alert ignores the detail", TlsErrc::ReceivedHandshakeFailure, "ignored",
       "remote error: tls: handshake failure", std::nullopt},
      {"received alert outside the list", receivedAlert(static_cast<AlertDescription>(200)), "",
       "remote error: tls: unknown alert", std::nullopt},
      {"sent alert with detail", TlsErrc::SentIllegalParameter,
       "server selected an unoffered cipher suite",
       "tls: server selected an unoffered cipher suite", AlertDescription::IllegalParameter},
      {"sent alert without detail", TlsErrc::SentBadRecordMac, "", "tls: bad record mac",
       AlertDescription::BadRecordMac},
      {"engine condition", TlsErrc::PeerClosed, "", "tls: connection closed by the server",
       std::nullopt},
      {"engine condition with detail", TlsErrc::HandshakeNotComplete, "write before handshake",
       "tls: write before handshake", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = tlsError(c.code, c.detail);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), make_error_code(c.code));
    EXPECT_EQ(alertToSend(e.code()), c.alert);
  }
  // Other categories carry no alert.
  EXPECT_EQ(alertToSend(std::make_error_code(std::errc::connection_reset)), std::nullopt);
  EXPECT_EQ(receivedAlertOf(std::error_code(0x228, std::generic_category())), std::nullopt);
}

TEST(CipherSuite, TableRowsAndLookup) {
  struct Case {
    uint16_t id;
    std::string_view name;
    BulkCipher cipher;
    HashAlgorithm hash;
    uint8_t keyLength;
  };
  const Case cases[] = {
      {0x1301, "TLS_AES_128_GCM_SHA256", BulkCipher::Aes128Gcm, HashAlgorithm::Sha256, 16},
      {0x1302, "TLS_AES_256_GCM_SHA384", BulkCipher::Aes256Gcm, HashAlgorithm::Sha384, 32},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256", BulkCipher::ChaCha20Poly1305,
       HashAlgorithm::Sha256, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CipherSuite* suite = findCipherSuite(c.id);
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(suite->name, c.name);
    EXPECT_EQ(suite->cipher, c.cipher);
    EXPECT_EQ(suite->hash, c.hash);
    EXPECT_EQ(suite->keyLength, c.keyLength);
    EXPECT_EQ(suite->ivLength, 12);
    EXPECT_EQ(suite->tagLength, 16);
    EXPECT_TRUE(suite->isTls13());
    EXPECT_TRUE(suite->isAead());
    EXPECT_TRUE(suite->usableWith(kTls13));
    EXPECT_FALSE(suite->usableWith(kTls12));
  }
  for (uint16_t unknown : {0x0000, 0x1300, 0x1304, 0x0a0a, 0xffff}) {
    EXPECT_EQ(findCipherSuite(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(hashLength(HashAlgorithm::Sha384), 48u);
  EXPECT_STREQ(hashOpenSslName(HashAlgorithm::Sha384), "SHA384");
}

}  // namespace
}  // namespace vexa::tls
