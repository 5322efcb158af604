// Fuzz target of the parsers of the server's handshake messages, TLS 1.3 and
// TLS 1.0-1.2. The first input byte picks the parser (modulo 16: 0-5 the
// TLS 1.3 messages, 6 the assembler, 7-15 the TLS 1.2 messages and
// ServerHello extension bodies), the rest is the message body; the
// HandshakeAssembler also cuts the whole input into messages. The target
// stops the process when
//   - a parser succeeds with a view that points outside the input,
//   - a parse fails with an error outside the tls category or without an
//     alert to send,
//   - the assembler returns a message that is not a prefix-exact cut of the
//     input (type, 24-bit length, body).
#include "tls/handshake/server_messages.hpp"
#include "tls/handshake/tls12_server_messages.hpp"
#include "tls/protocol/tls_error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_server_messages: %s\n", what);
  std::abort();
}

void checkInside(std::span<const uint8_t> view, std::span<const uint8_t> input) {
  if (view.empty()) return;
  if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) {
    fail("view outside the input");
  }
}

template <typename T>
void checkFailure(const vexa::Result<T>& result) {
  if (result.ok()) return;
  if (result.error().code().category() != vexa::tls::tlsCategory() ||
      !vexa::tls::alertToSend(result.error().code())) {
    fail("failure without an alert to send");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vexa::tls;
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0: {
      auto hello = parseServerHello(body);
      checkFailure(hello);
      if (hello) {
        checkInside(hello->random, body);
        checkInside(hello->sessionIdEcho, body);
        if (hello->random.size() != 32 || hello->sessionIdEcho.size() > 32) fail("field sizes");
        if (hello->keyShare) checkInside(hello->keyShare->share, body);
        if (hello->cookie) checkInside(*hello->cookie, body);
        for (const auto& e : hello->extensions) checkInside(e.body, body);
      }
      break;
    }
    case 1: {
      auto ee = parseEncryptedExtensions(body);
      checkFailure(ee);
      if (ee && ee->alpn) {
        checkInside(*ee->alpn, body);
        if (ee->alpn->empty()) fail("empty ALPN protocol accepted");
      }
      break;
    }
    case 2: checkFailure(parseCertificateRequest(body)); break;
    case 3: {
      auto verify = parseCertificateVerify(body);
      checkFailure(verify);
      if (verify) checkInside(verify->signature, body);
      break;
    }
    case 4: checkFailure(checkNewSessionTicket(body)); break;
    case 5: checkFailure(parseKeyUpdate(body)); break;
    case 7:
    case 8: {
      auto ske = parseTls12ServerKeyExchange(body, data[0] % 16 == 7);
      checkFailure(ske);
      if (ske) {
        checkInside(ske->point, body);
        checkInside(ske->params, body);
        checkInside(ske->signature, body);
        if (ske->params.data() != body.data() || ske->point.empty() || ske->signature.empty()) {
          fail("ServerKeyExchange views");
        }
        if (ske->scheme.has_value() != (data[0] % 16 == 7)) fail("ServerKeyExchange scheme");
      }
      break;
    }
    case 9: checkFailure(checkTls12CertificateRequest(body, true)); break;
    case 10: checkFailure(checkTls12CertificateRequest(body, false)); break;
    case 11: checkFailure(checkCertificateStatus(body)); break;
    case 12: checkFailure(checkTls12NewSessionTicket(body)); break;
    case 13: checkFailure(ecPointFormatsAllowUncompressed(body)); break;
    case 14: checkFailure(isEmptyRenegotiationInfo(body)); break;
    case 15: {
      auto alpn = parseSelectedAlpn(body);
      checkFailure(alpn);
      if (alpn) {
        checkInside(*alpn, body);
        if (alpn->empty()) fail("empty ALPN protocol accepted");
      }
      break;
    }
    default: {
      HandshakeAssembler assembler;
      // Fed in two pieces, so messages straddle the cut.
      const std::size_t cut = body.size() / 2;
      assembler.add(body.first(cut));
      std::size_t consumed = 0;
      bool secondAdded = false;
      for (;;) {
        auto message = assembler.next();
        checkFailure(message);
        if (!message) break;
        if (!*message) {
          if (secondAdded) break;
          assembler.add(body.subspan(cut));
          secondAdded = true;
          continue;
        }
        const auto& m = **message;
        if (m.whole.size() != m.body.size() + 4 || m.type != body[consumed]) fail("bad cut");
        for (std::size_t i = 0; i < m.whole.size(); ++i) {
          if (m.whole[i] != body[consumed + i]) fail("message bytes differ from the input");
        }
        consumed += m.whole.size();
      }
      break;
    }
  }
  return 0;
}
