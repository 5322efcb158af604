// A bounded reader over bytes from outside: a view that only moves forward.
//
// Every getter either reads the whole field and advances, or fails (returns
// false) without consuming anything, so a parse never reads past its input
// and never needs offset arithmetic by hand. Length-prefixed fields come out
// as child readers over exactly their bytes; a parse of a message ends by
// checking `empty()`, so trailing bytes are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit ByteReader(std::string_view text)
      : bytes_(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

  std::size_t remaining() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return bytes_; }

  bool readU8(uint8_t& out);
  bool readU16(uint16_t& out);  // big-endian, as every wire format here
  bool readU24(uint32_t& out);
  bool readU32(uint32_t& out);
  bool readU64(uint64_t& out);

  // The next `n` bytes as a view into the input.
  bool readBytes(std::size_t n, std::span<const uint8_t>& out);
  // The next `n` bytes as a reader of their own.
  bool readChild(std::size_t n, ByteReader& out);
  // A field with a 1-, 2- or 3-byte length before it.
  bool readU8LengthPrefixed(ByteReader& out);
  bool readU16LengthPrefixed(ByteReader& out);
  bool readU24LengthPrefixed(ByteReader& out);

  bool skip(std::size_t n);

 private:
  bool readBigEndian(std::size_t width, uint64_t& out);
  bool readLengthPrefixed(std::size_t width, ByteReader& out);

  std::span<const uint8_t> bytes_;
};

}  // namespace vexa
