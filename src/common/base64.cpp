/*
 * Converts bytes to padded base64 and back. The decoder gathers 6-bit values in a group and writes
 * three bytes for every four values; padding that completes the last quantum ends the work in its
 * own branch. The encoder goes the other way, three bytes at a time, with a separate step for the
 * last one or two. Both use the same alphabet, from which the decode table is built at compile
 * time.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace vexa {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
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
        // Two values hold 12 bits, and the upper 8 are the byte: "QQ==" gives 16 << 6 | 16 = 1040,
        // and 1040 >> 4 is 65, 'A'.
        if (filled == 2) out += static_cast<char>(group >> 4);
        if (filled == 3) {
          // Three values hold 18 bits: two whole bytes and two low bits that are dropped.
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
    // A value after padding is refused too: "QQ=A" fails at byte 3.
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
  // The input ended inside a quantum, so "QQ" and "QQ=" are errors, reported at the position just
  // past the end.
  if (filled != 0 || padding != 0) return illegalAt(text.size());
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                           static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // Missing bytes count as zero bits. A single 'A' (65) gives the indexes 16 and 16, hence
    // "QQ==".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vexa
