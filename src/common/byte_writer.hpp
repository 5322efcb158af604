// A writer of wire formats that fills in its own length fields.
//
// Bytes are appended to a vector the caller owns. A length-prefixed field is
// written by a function that receives a writer for the field's body; the
// length goes in front once the function returned, so no length is counted
// by hand. A body longer than its length field can say makes the writer
// fail, and a failed writer stays failed (every later write is ignored);
// check `ok()` once at the end.
//
//   ByteWriter w(out);
//   w.u16(kExtensionServerName);
//   w.u16Prefixed([&](ByteWriter& ext) {
//     ext.u16Prefixed([&](ByteWriter& list) { ... });
//   });
//   if (!w.ok()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexa {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(&out), failed_(&ownFailure_) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  bool ok() const { return !*failed_; }
  // Bytes written so far into the whole output (this writer and its parents).
  std::size_t size() const { return out_->size(); }

  void u8(uint8_t v) { bigEndian(v, 1); }
  void u16(uint16_t v) { bigEndian(v, 2); }
  void u24(uint32_t v);  // fails the writer when v does not fit 24 bits
  void u32(uint32_t v) { bigEndian(v, 4); }
  void u64(uint64_t v) { bigEndian(v, 8); }
  void bytes(std::span<const uint8_t> b);
  void bytes(std::string_view b);
  // `n` zero bytes.
  void zeros(std::size_t n);

  template <typename WriteBody>
  void u8Prefixed(WriteBody&& body) { prefixed(1, body); }
  template <typename WriteBody>
  void u16Prefixed(WriteBody&& body) { prefixed(2, body); }
  template <typename WriteBody>
  void u24Prefixed(WriteBody&& body) { prefixed(3, body); }

  // Marks the writer failed, for a caller that finds its own input invalid.
  void fail() { *failed_ = true; }

 private:
  ByteWriter(std::vector<uint8_t>& out, bool* failed) : out_(&out), failed_(failed) {}

  void bigEndian(uint64_t v, std::size_t width);
  // Writes the length of the bytes written since `start` (excluding its own
  // `width` bytes) into the placeholder at `start`.
  void closePrefix(std::size_t start, std::size_t width);

  template <typename WriteBody>
  void prefixed(std::size_t width, WriteBody& body) {
    if (!ok()) return;
    const std::size_t start = out_->size();
    out_->resize(start + width);
    ByteWriter child(*out_, failed_);
    body(child);
    closePrefix(start, width);
  }

  std::vector<uint8_t>* out_;
  bool ownFailure_ = false;
  bool* failed_;
};

}  // namespace vexa
