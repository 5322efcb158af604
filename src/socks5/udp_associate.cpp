// UDP ASSOCIATE: the client learns where the relay socket listens, then the
// association is held while the TCP connection lives. Nothing is registered:
// the relay socket serves datagrams of any sender.
#include "common/target_address.hpp"
#include "netutil/address_text.hpp"
#include "socks5/reply.hpp"
#include "socks5/socks5_server.hpp"

namespace vexa::socks5 {

UdpAssociateAnswer udpAssociateAnswer(std::string_view bindAddr, int64_t udpPort) {
  const auto port = static_cast<uint16_t>(udpPort & 0xffff);
  const auto ip = netutil::parseIpLiteral(bindAddr);
  // The reply always carries an IPv4 address: the bind address when it has
  // an IPv4 form (parseIpLiteral gives the IPv4 address of a mapped one),
  // zeros otherwise.
  asio::ip::address_v4 announced;
  if (ip && ip->is_v4()) announced = ip->to_v4();
  UdpAssociateAnswer answer;
  answer.reply = udpAssociateReply(announced, port);
  answer.boundText = joinHostPort(ip ? netutil::ipText(*ip) : std::string(), port);
  return answer;
}

awaitable<void> SOCKS5Server::handleUDP(ClientStream& conn) {
  const auto answer = udpAssociateAnswer(config_.Local.BindAddr, config_.Local.UDPPort);
  co_await writeReply(conn, answer.reply);
  logger_.Debug("UDP associate bound to {}", answer.boundText);
  // The hold reads byte by byte and discards; it ends at the first failed
  // read: the client's close or reset, or the deadline Handle set before the
  // greeting, which is neither lifted nor renewed here.
  uint8_t byte = 0;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(&byte, 1), useTuple);
    (void)n;
    if (ec) co_return;
  }
}

}  // namespace vexa::socks5
