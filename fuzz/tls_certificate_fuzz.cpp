// Fuzz target of the server's Certificate message and of the
// CompressedCertificate decoder: every input goes to the TLS 1.3 parser, to
// the TLS 1.2 parser and to the decoder, whose output goes on to the TLS 1.3
// parser as it would in a handshake. The target stops the process when
//   - a failure carries no alert to send, or its text does not start with
//     "tls: ";
//   - a parsed chain is empty, longer than kMaxChainCertificates, or its
//     DER list and decoded list differ in length, or a DER is empty;
//   - a decompressed message is not exactly as long as its claim (bytes 2 to
//     4 of the input) or longer than kMaxCertificateMessageSize.
#include "tls/pki/certificate_chain.hpp"
#include "tls/pki/certificate_decompression.hpp"
#include "tls/protocol/tls_error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tls_certificate: %s\n", what);
  std::abort();
}

void checkError(const vexa::Error& error) {
  if (!vexa::tls::alertToSend(error.code())) fail("failure without an alert");
  if (!error.message().starts_with("tls: ")) fail("failure text without the tls prefix");
}

void checkChain(const vexa::Result<vexa::tls::CertificateChain>& chain) {
  if (!chain.ok()) return checkError(chain.error());
  if (chain->der.empty() || chain->der.size() > vexa::tls::kMaxChainCertificates) {
    fail("chain length out of bounds");
  }
  if (chain->der.size() != chain->certificates.size()) fail("DER and decoded lists differ");
  for (const auto& der : chain->der) {
    if (der.empty()) fail("empty certificate");
  }
  if (chain->leaf() == nullptr) fail("no decoded leaf");
}

// Entry extensions offered by a profile: status_request and SCT.
constexpr uint16_t kRequested[] = {5, 18};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  checkChain(vexa::tls::parseTls13Certificate(input, kRequested));
  checkChain(vexa::tls::parseTls12Certificate(input));

  const auto message = vexa::tls::decompressCertificateMessage(input);
  if (!message.ok()) {
    checkError(message.error());
    return 0;
  }
  if (size < 5) fail("decompressed a message shorter than its header");
  const std::size_t claimed = std::size_t{data[2]} << 16 | std::size_t{data[3]} << 8 | data[4];
  if (message->size() != claimed) fail("decompressed length differs from the claim");
  if (message->size() > vexa::tls::kMaxCertificateMessageSize) fail("over the size limit");
  checkChain(vexa::tls::parseTls13Certificate(*message, kRequested));
  return 0;
}
