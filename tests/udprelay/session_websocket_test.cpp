#include "udprelay/session_websocket.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vexa::udprelay {
namespace {

// A message is copied behind the answer header; a message that no datagram
// can carry leaves no grown buffer behind, one of ordinary size keeps its
// room for the next.
TEST(SessionDatagrams, AMessageBecomesTheDatagramAndAHugeOneLeavesNoGrownBuffers) {
  const std::vector<uint8_t> header{0, 0, 0, 1, 192, 0, 2, 1, 0, 53};
  struct Case {
    std::size_t messageBytes;
    bool buffersShrink;
  };
  const Case cases[] = {{0, false}, {1200, false}, {65'000, false}, {std::size_t{4} << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messageBytes);
    boost::beast::flat_buffer message;
    auto room = message.prepare(c.messageBytes);
    if (room.size() > 0) std::memset(room.data(), 'x', room.size());
    message.commit(c.messageBytes);
    std::vector<uint8_t> datagram(header);

    datagramFromMessage(datagram, header.size(), message);
    ASSERT_EQ(datagram.size(), header.size() + c.messageBytes);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), datagram.begin()));
    EXPECT_EQ(std::count(datagram.begin() + header.size(), datagram.end(), 'x'),
              static_cast<std::ptrdiff_t>(c.messageBytes));
    EXPECT_EQ(message.size(), 0u);

    const auto messageRoom = message.capacity();
    releaseGrownBuffers(datagram, header.size(), message);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), datagram.begin()));
    if (c.buffersShrink) {
      EXPECT_LE(message.capacity(), kWebSocketBufferBytes);
      EXPECT_LE(datagram.capacity(), kWebSocketBufferBytes);
      EXPECT_EQ(datagram.size(), header.size());
    } else {
      EXPECT_EQ(message.capacity(), messageRoom);
      EXPECT_EQ(datagram.size(), header.size() + c.messageBytes);
    }
  }
}

}  // namespace
}  // namespace vexa::udprelay
