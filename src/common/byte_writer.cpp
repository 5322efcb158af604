/*
 * Appends integers, byte runs and length-prefixed fields to the caller's vector. For a prefix,
 * room is reserved, the body is appended after it, and closePrefix then fills in the length.
 */
#include "common/byte_writer.hpp"

namespace vexa {

void ByteWriter::bigEndian(uint64_t v, std::size_t width) {
  if (!ok()) return;
  // The index runs from width - 1 down to 0, so the highest byte goes out first.
  for (std::size_t i = width; i-- > 0;) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::u24(uint32_t v) {
  if (v > 0xFFFFFF) {
    fail();
    return;
  }
  bigEndian(v, 3);
}

void ByteWriter::bytes(std::span<const uint8_t> b) {
  if (!ok()) return;
  out_->insert(out_->end(), b.begin(), b.end());
}

void ByteWriter::bytes(std::string_view b) {
  bytes(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

void ByteWriter::zeros(std::size_t n) {
  if (!ok()) return;
  out_->insert(out_->end(), n, 0);
}

void ByteWriter::closePrefix(std::size_t start, std::size_t width) {
  if (!ok()) return;
  const std::size_t length = out_->size() - start - width;
  // The width test comes first because shifting by all bits of the type is undefined. For width 1,
  // a length of 255 passes and 256 fails.
  if (width < sizeof(std::size_t) && length >> (8 * width) != 0) {
    fail();
    return;
  }
  for (std::size_t i = 0; i < width; ++i) {
    (*out_)[start + i] = static_cast<uint8_t>(length >> (8 * (width - 1 - i)));
  }
}

}  // namespace vexa
