#include "central/api_token.hpp"

#include <array>

namespace vexa::central {
namespace {

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  uint32_t group = 0;  // up to four 6-bit values
  int filled = 0;      // values in `group`
  int padding = 0;     // '=' seen in the current quantum
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a quantum that has two or three values.
      if (filled + padding < 2) return illegalAt(i);
      ++padding;
      if (filled + padding == 4) {
        if (filled == 2) out += static_cast<char>(group >> 4);
        if (filled == 3) {
          out += static_cast<char>(group >> 10);
          out += static_cast<char>(group >> 2 & 0xff);
        }
        // Nothing but line ends may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return illegalAt(j);
        }
        return out;
      }
      continue;
    }
    const int8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0 || padding > 0) return illegalAt(i);
    group = group << 6 | static_cast<uint32_t>(value);
    if (++filled == 4) {
      out += static_cast<char>(group >> 16 & 0xff);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      filled = 0;
    }
  }
  if (filled != 0 || padding != 0) return illegalAt(text.size());
  return out;
}

Result<std::string> deriveApiToken(std::string_view encryptedBase64, std::string_view scrambleKey) {
  if (encryptedBase64.empty()) return std::string(scrambleKey);
  auto decoded = decodeBase64(encryptedBase64);
  if (!decoded) return Error::wrapWithContext("failed to decode encrypted token", decoded.error());
  std::string token = std::move(*decoded);
  if (scrambleKey.empty()) return token;
  for (size_t i = 0; i < token.size(); ++i) token[i] ^= scrambleKey[i % scrambleKey.size()];
  return token;
}

}  // namespace vexa::central
