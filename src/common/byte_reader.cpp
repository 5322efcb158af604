/*
 * Reads fields from the front of a byte view and shrinks the view by what was read. Integers go
 * through readBigEndian, byte runs, children and skips through readBytes, and length-prefixed
 * fields combine the two. Sizes are checked before the view moves. Nothing is copied, so the input
 * must outlive the child readers and spans taken from it.
 */
#include "common/byte_reader.hpp"

namespace vexa {

bool ByteReader::readBigEndian(std::size_t width, uint64_t& out) {
  if (bytes_.size() < width) return false;
  uint64_t value = 0;
  // The first byte ends up highest: 0x01 then 0x02 gives 0x0102, which is 258.
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[i];
  bytes_ = bytes_.subspan(width);
  out = value;
  return true;
}

bool ByteReader::readU8(uint8_t& out) {
  uint64_t v;
  // On failure v is left unset, so it must not be used; out keeps its old value.
  if (!readBigEndian(1, v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool ByteReader::readU16(uint16_t& out) {
  uint64_t v;
  if (!readBigEndian(2, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool ByteReader::readU24(uint32_t& out) {
  uint64_t v;
  if (!readBigEndian(3, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::readU32(uint32_t& out) {
  uint64_t v;
  if (!readBigEndian(4, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ByteReader::readU64(uint64_t& out) { return readBigEndian(8, out); }

bool ByteReader::readBytes(std::size_t n, std::span<const uint8_t>& out) {
  if (bytes_.size() < n) return false;
  out = bytes_.first(n);
  bytes_ = bytes_.subspan(n);
  return true;
}

bool ByteReader::readChild(std::size_t n, ByteReader& out) {
  std::span<const uint8_t> bytes;
  if (!readBytes(n, bytes)) return false;
  out = ByteReader(bytes);
  return true;
}

bool ByteReader::readLengthPrefixed(std::size_t width, ByteReader& out) {
  // Nothing is consumed unless the length and its whole field are there.
  ByteReader probe = *this;
  uint64_t length;
  if (!probe.readBigEndian(width, length)) return false;
  // With width 2 and the bytes 00 03 61 62, the length 3 is read but only two bytes remain. The
  // probe is dropped and this reader still stands at the length.
  if (!probe.readChild(static_cast<std::size_t>(length), out)) return false;
  *this = probe;
  return true;
}

bool ByteReader::readU8LengthPrefixed(ByteReader& out) { return readLengthPrefixed(1, out); }
bool ByteReader::readU16LengthPrefixed(ByteReader& out) { return readLengthPrefixed(2, out); }
bool ByteReader::readU24LengthPrefixed(ByteReader& out) { return readLengthPrefixed(3, out); }

bool ByteReader::skip(std::size_t n) {
  std::span<const uint8_t> ignored;
  return readBytes(n, ignored);
}

}  // namespace vexa
