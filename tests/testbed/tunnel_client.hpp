// A blocking client of the proxy port for tests: plain TCP, or TLS through
// OpenSSL trusting the testbed's CA alone. Every read waits at most
// kReadBound, so a server that stops answering fails a test instead of
// hanging it. No call reads more than it was asked for.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::testbed::test {

// What a TLS handshake offers beyond OpenSSL's defaults: empty fields keep
// them.
struct TlsOffer {
  int maxVersion = 0;        // TLS1_2_VERSION, ...
  std::string ciphers;       // TLS 1.2 and below, in OpenSSL's notation
  std::string ciphersuites;  // TLS 1.3
};

class TunnelClient {
 public:
  // How the stream ended for the last read that met its end.
  enum class End { none, eof, reset, timeout, error };
  static constexpr std::chrono::seconds kReadBound{10};

  // Connects to 127.0.0.1:`port`; nullptr when that fails.
  static std::unique_ptr<TunnelClient> connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    std::unique_ptr<TunnelClient> c(new TunnelClient(fd));
    timeval bound{static_cast<time_t>(kReadBound.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return nullptr;
    return c;
  }

  ~TunnelClient() {
    ssl_.reset();
    ctx_.reset();
    ::close(fd_);
  }

  // A TLS handshake that verifies the server's certificate against `caFile`
  // for `serverName` (a DNS name, also sent as SNI, or an IP address).
  bool startTls(const std::string& caFile, const std::string& serverName,
                const TlsOffer& offer = {}) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr) != 1) {
      return failed("loading the CA");
    }
    if ((offer.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx_.get(), offer.maxVersion) != 1) ||
        (!offer.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_.get(), offer.ciphers.c_str()) != 1) ||
        (!offer.ciphersuites.empty() &&
         SSL_CTX_set_ciphersuites(ctx_.get(), offer.ciphersuites.c_str()) != 1)) {
      return failed("setting the offer");
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return failed("SSL_new");
    in6_addr ignored;
    in_addr ignored4;
    const bool isIp = inet_pton(AF_INET, serverName.c_str(), &ignored4) == 1 ||
                      inet_pton(AF_INET6, serverName.c_str(), &ignored) == 1;
    if (isIp) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), serverName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
      SSL_set1_host(ssl_.get(), serverName.c_str());
    }
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) return failed("handshake");
    return true;
  }

  // The suite the handshake settled on, in OpenSSL's notation.
  std::string cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_.get()) : ""; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = 0;
      if (ssl_) {
        size_t written = 0;
        n = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1
                ? static_cast<long>(written)
                : -1;
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return failed("send");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // What one read brings, at most `max` bytes; empty when the stream ended
  // or failed, end() telling how.
  std::string readSome(size_t max = 64 * 1024) {
    std::string out(max, '\0');
    long n = 0;
    errno = 0;
    if (ssl_) {
      size_t got = 0;
      const int r = SSL_read_ex(ssl_.get(), out.data(), max, &got);
      if (r == 1) {
        n = static_cast<long>(got);
      } else {
        const int e = SSL_get_error(ssl_.get(), r);
        const int savedErrno = errno;
        ERR_clear_error();
        end_ = e == SSL_ERROR_ZERO_RETURN                                   ? End::eof
               : e == SSL_ERROR_WANT_READ                                   ? End::timeout
               : e == SSL_ERROR_SYSCALL && savedErrno == ECONNRESET         ? End::reset
                                                                            : End::error;
        return {};
      }
    } else {
      n = ::recv(fd_, out.data(), max, 0);
      if (n == 0) end_ = End::eof;
      if (n < 0) {
        end_ = errno == ECONNRESET                    ? End::reset
               : errno == EAGAIN || errno == EWOULDBLOCK ? End::timeout
                                                          : End::error;
      }
      if (n <= 0) return {};
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // Reads until `size` bytes came (or the stream ended first).
  std::string readExactly(size_t size) {
    std::string out;
    while (out.size() < size) {
      const std::string got = readSome(size - out.size());
      if (got.empty()) break;
      out += got;
    }
    return out;
  }

  // Reads to the end of the stream; end() tells how it ended.
  std::string readToEnd() {
    std::string out;
    for (;;) {
      const std::string got = readSome();
      if (got.empty()) return out;
      out += got;
    }
  }

  // Ends the write direction: close_notify on TLS, a TCP shutdown otherwise.
  void closeWrite() {
    if (ssl_) {
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    } else {
      ::shutdown(fd_, SHUT_WR);
    }
  }

  End end() const { return end_; }
  const std::string& error() const { return error_; }

  // SHA-256 of the server certificate's DER form, lower-case hex.
  std::string peerCertificateSha256() const {
    if (!ssl_) return {};
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl_.get()),
                                                     &X509_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), digest, &n) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  explicit TunnelClient(int fd) : fd_(fd) {}

  bool failed(std::string_view what) {
    error_ = std::string(what);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      error_ += std::string(": ") + text;
    }
    ERR_clear_error();
    return false;
  }

  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  End end_ = End::none;
  std::string error_;
};

}  // namespace vexa::testbed::test
