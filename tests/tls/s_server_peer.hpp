// Real TLS 1.3 servers for the tests of the TLS stream and the TLS dialer:
// `openssl s_server` run as a child process, and the certificates it serves,
// made once per test process in a temporary directory.
//
// s_server (without -quiet) prints what it receives to its standard output
// and sends what arrives on its standard input. A line of one character is a
// command: "K" sends a KeyUpdate that asks for the client's, "k" one that
// does not, "Q" closes the connection (close_notify) and ends the server.
// Data written to it must therefore hold no command letter: the tests send
// decimal digits.
#pragma once

#include "support/child_process.hpp"
#include "tls/pki/certificate_verifier.hpp"
#include "tls/test_certificates.hpp"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vexa::tls::test {

// A certificate and key as s_server reads them.
struct ServedIdentity {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string sha256;  // of the leaf's DER, lowercase hex: its pin
};

// The certificates of the tests. The trusted CA issues the good leaves;
// "proxy.test" and 127.0.0.1 are their names.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path caFile;  // the trusted CA alone, PEM
  TestCertificate ca;
  TestCertificate otherCa;       // trusted by nobody
  ServedIdentity ecdsa;          // P-256 leaf
  ServedIdentity rsa;            // RSA 2048 leaf
  ServedIdentity selfSigned;     // "proxy.test", but its own issuer
  ServedIdentity wrongName;      // issued by the CA for other.test
  ServedIdentity expired;        // issued by the CA, expired an hour ago
  ServedIdentity untrusted;      // issued by otherCa for proxy.test

  // A verifier that trusts `ca` alone.
  CertificateVerifier verifier() const {
    X509_STORE* store = X509_STORE_new();
    check(store != nullptr && X509_STORE_add_cert(store, ca.cert.get()) == 1, "trust store");
    CertificateVerifier v(store);
    X509_STORE_free(store);
    return v;
  }
};

inline std::string sha256Hex(const std::vector<uint8_t>& der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der.data(), der.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

inline ServedIdentity writeIdentity(const std::filesystem::path& dir, const std::string& name,
                                    const TestCertificate& certificate) {
  ServedIdentity out{dir / (name + ".pem"), dir / (name + ".key"), sha256Hex(certificate.der())};
  std::ofstream(out.cert) << certificate.pem();
  BIO* bio = BIO_new_file(out.key.c_str(), "w");
  check(bio != nullptr &&
            PEM_write_bio_PrivateKey(bio, certificate.key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1,
        "writing a key");
  BIO_free(bio);
  return out;
}

// Made on first use, removed at the end of the process.
inline const TestPki& testPki() {
  static const struct Holder {
    TestPki pki;
    Holder() {
      pki.dir = std::filesystem::temp_directory_path() /
                ("vexa-tls-peer-" + std::to_string(::getpid()));
      std::filesystem::create_directories(pki.dir);
      CertificateTemplate caShape;
      caShape.commonName = "vexa test CA";
      caShape.isCa = true;
      caShape.extendedKeyUsage.clear();
      pki.ca = issueCertificate(caShape, makeKey(KeyType::P256), nullptr);
      caShape.commonName = "vexa other CA";
      pki.otherCa = issueCertificate(caShape, makeKey(KeyType::P256), nullptr);
      pki.caFile = pki.dir / "ca.pem";
      std::ofstream(pki.caFile) << pki.ca.pem();

      CertificateTemplate leaf;
      leaf.commonName = "proxy.test";
      leaf.subjectAltName = "DNS:proxy.test,IP:127.0.0.1";
      pki.ecdsa = writeIdentity(pki.dir, "ecdsa",
                                issueCertificate(leaf, makeKey(KeyType::P256), &pki.ca));
      pki.rsa = writeIdentity(pki.dir, "rsa",
                              issueCertificate(leaf, makeKey(KeyType::Rsa2048), &pki.ca));
      pki.selfSigned = writeIdentity(pki.dir, "self-signed",
                                     issueCertificate(leaf, makeKey(KeyType::P256), nullptr));
      pki.untrusted = writeIdentity(pki.dir, "untrusted",
                                    issueCertificate(leaf, makeKey(KeyType::P256), &pki.otherCa));
      CertificateTemplate expired = leaf;
      expired.notBefore = -48 * 3600;
      expired.notAfter = -3600;
      pki.expired = writeIdentity(pki.dir, "expired",
                                  issueCertificate(expired, makeKey(KeyType::P256), &pki.ca));
      CertificateTemplate other = leaf;
      other.commonName = "other.test";
      other.subjectAltName = "DNS:other.test";
      pki.wrongName = writeIdentity(pki.dir, "wrong-name",
                                    issueCertificate(other, makeKey(KeyType::P256), &pki.ca));
    }
    ~Holder() {
      std::error_code ignored;
      std::filesystem::remove_all(pki.dir, ignored);
    }
  } holder;
  return holder.pki;
}

// `openssl s_server` on an ephemeral port of 127.0.0.1 for `connections`
// connections in turn (-naccept), TLS 1.3 only unless `everyVersion` asks for
// TLS 1.0 to 1.3 with every suite of the security level 0. Killed when
// destroyed.
class SServer {
 public:
  struct Options {
    const ServedIdentity* identity = nullptr;  // null: testPki().ecdsa
    std::string ciphersuites;                  // -ciphersuites, empty: OpenSSL's default
    std::string groups;                        // -groups, empty: OpenSSL's default
    std::vector<std::string> extra;            // more arguments, e.g. {"-alpn", "h2"}
    int connections = 1;
    bool everyVersion = false;
  };

  explicit SServer(const Options& options) {
    const ServedIdentity& id = options.identity ? *options.identity : testPki().ecdsa;
    std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                  "-cert", id.cert.string(), "-key", id.key.string(),
                                  "-naccept", std::to_string(options.connections)};
    if (options.everyVersion) {
      argv.insert(argv.end(), {"-cipher", "ALL:@SECLEVEL=0"});
    } else {
      argv.push_back("-tls1_3");
    }
    if (!options.ciphersuites.empty()) {
      argv.insert(argv.end(), {"-ciphersuites", options.ciphersuites});
    }
    if (!options.groups.empty()) argv.insert(argv.end(), {"-groups", options.groups});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    process_.emplace(argv);
    constexpr std::string_view kAccept = "ACCEPT 127.0.0.1:";
    if (!process_->waitForOutput(std::string(kAccept), std::chrono::seconds(5)) ||
        !process_->waitForOutput("\n", std::chrono::seconds(5))) {
      return;
    }
    const std::string& out = process_->output();
    port_ = static_cast<uint16_t>(std::stoi(out.substr(out.find(kAccept) + kAccept.size())));
  }

  // 0 when the server did not start.
  uint16_t port() const { return port_; }
  vexa::test::ChildProcess& process() { return *process_; }

  // Sends `bytes` to the client (through the server's standard input).
  void send(const std::string& bytes) { process_->write(bytes); }
  // True once the server printed `text` (bytes it received, or its own
  // messages) after what earlier calls matched.
  bool received(const std::string& text,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    return process_->waitForOutput(text, bound);
  }

 private:
  std::optional<vexa::test::ChildProcess> process_;
  uint16_t port_ = 0;
};

// `size` bytes of decimal digits in lines of 64: data that s_server passes
// on unchanged and never takes for a command, however its reads split it.
inline std::string digitText(std::size_t size, unsigned seed = 0) {
  std::string out(size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = (i % 65 == 64) ? '\n' : static_cast<char>('0' + (i * 7 + i / 65 + seed) % 10);
  }
  return out;
}

}  // namespace vexa::tls::test
