/*
 * Checks the big-endian byte writer and reader, alone and against each other. The writer appends
 * to a vector the caller owns and puts the length in front of each nested body; an overlong body
 * leaves it failed for good. The reader either delivers a whole field and moves on, or returns
 * false and stays where it was.
 */
#include "common/byte_reader.hpp"
#include "common/byte_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

// Lets the tables mix numbers and characters without a cast for each.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(ByteWriter, NestedPrefixesCarryTheirBodiesLengths) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8(0x16);
  w.u24Prefixed([](ByteWriter& body) {
    body.u16(0x0303);
    body.u8Prefixed([](ByteWriter& id) { id.bytes(std::string("ab")); });
    body.u16Prefixed([](ByteWriter& list) {
      list.u32(0x01020304);
      list.u16Prefixed([](ByteWriter&) {});  // an empty field is a zero length
    });
  });
  ASSERT_TRUE(w.ok());
  // The outer length is 13: 2 for the u16, 1+2 for the short string, 2+6 for the list. The list's
  // 6 is the u32 plus the empty field's own two length bytes.
  EXPECT_EQ(out, bytesOf({0x16, 0, 0, 13, 0x03, 0x03, 2, 'a', 'b', 0, 6, 1, 2, 3, 4, 0, 0}));
}

TEST(ByteWriter, OverlongBodyFailsTheWriterForGood) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  // A one-byte length reaches 255, so 256 is the smallest body that fails.
  w.u8Prefixed([](ByteWriter& body) { body.zeros(256); });
  EXPECT_FALSE(w.ok());
  // Taken after the failure, since what the failed call left in the vector is not fixed here.
  const std::size_t size = out.size();
  w.u8(1);
  w.u16Prefixed([](ByteWriter& body) { body.u8(1); });
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(out.size(), size);  // nothing more was written

  std::vector<uint8_t> fits;
  ByteWriter ok(fits);
  ok.u8Prefixed([](ByteWriter& body) { body.zeros(255); });
  // The largest 24-bit value passes; one more fails.
  ok.u24(0xFFFFFF);
  EXPECT_TRUE(ok.ok());
  ok.u24(0x1000000);
  EXPECT_FALSE(ok.ok());
}

TEST(ByteReader, ReadsWholeFieldsOrNothing) {
  const auto input = bytesOf({0x01, 0x02, 0x03, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x05, 0xCC});
  ByteReader r{std::span<const uint8_t>(input)};
  uint32_t u24 = 0;
  ASSERT_TRUE(r.readU24(u24));
  EXPECT_EQ(u24, 0x010203u);
  ByteReader child;
  ASSERT_TRUE(r.readU16LengthPrefixed(child));
  uint16_t inner = 0;
  ASSERT_TRUE(child.readU16(inner));
  EXPECT_EQ(inner, 0xAABB);
  EXPECT_TRUE(child.empty());
  EXPECT_FALSE(child.readU8(*reinterpret_cast<uint8_t*>(&inner)));

  // The last field claims 5 bytes and has 1: the read fails and consumes
  // nothing, so the length is still there to read.
  EXPECT_FALSE(r.readU16LengthPrefixed(child));
  // The two length bytes and 0xCC.
  EXPECT_EQ(r.remaining(), 3u);
  uint16_t length = 0;
  ASSERT_TRUE(r.readU16(length));
  EXPECT_EQ(length, 5);
  uint32_t u32 = 0;
  EXPECT_FALSE(r.readU32(u32));
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.skip(2));
  EXPECT_TRUE(r.skip(1));
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u64(0x0102030405060708);
  w.u24Prefixed([](ByteWriter& body) { body.bytes(std::string("hello")); });
  ASSERT_TRUE(w.ok());
  ByteReader r{std::span<const uint8_t>(out)};
  uint64_t u64 = 0;
  ByteReader body;
  ASSERT_TRUE(r.readU64(u64));
  ASSERT_TRUE(r.readU24LengthPrefixed(body));
  EXPECT_EQ(u64, 0x0102030405060708u);
  std::span<const uint8_t> text;
  ASSERT_TRUE(body.readBytes(5, text));
  EXPECT_EQ(std::string(text.begin(), text.end()), "hello");
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace vexa
