// The SOCKS5 client steps of the stress run (no authentication; requests
// name IPv4 addresses), each a coroutine that reports its failure in `why`.
// The greeting and the wait for its answer are separate steps because a
// connection beyond the server's slots is answered only once it has a slot.
#pragma once

#include "common/asio.hpp"

#include <cstdint>
#include <string>

namespace vexa::stress {

using asio::ip::tcp;
using asio::ip::udp;

// Sends the greeting 05 01 00.
awaitable<error_code> sendGreeting(tcp::socket& s, std::string* why);

// Reads the method selection. `received` tells how many of its bytes came
// before an error: 0 with an error means the server closed without writing.
awaitable<error_code> readMethod(tcp::socket& s, size_t* received, std::string* why);

// Sends a request (CONNECT 1 or UDP ASSOCIATE 3) for `target` and reads the
// reply; `bound` is the reply's address and port.
awaitable<error_code> request(tcp::socket& s, uint8_t command, const tcp::endpoint& target,
                              tcp::endpoint* bound, std::string* why);

// One byte out and the same byte back.
awaitable<error_code> echoByte(tcp::socket& s, std::string* why);

// The whole cycle: connect, greeting, method, CONNECT to `target`.
awaitable<error_code> openTunnel(tcp::socket& s, const tcp::endpoint& socks,
                                 const tcp::endpoint& target, std::string* why);

// Ends a connection with a reset, so no TIME_WAIT is left on this side.
void closeWithReset(tcp::socket& s);

// "GET / HTTP/1.1" to the control endpoint; true when it answers 200 with
// the body "OK" before `bound`.
awaitable<bool> controlAnswers(tcp::endpoint control, std::chrono::milliseconds bound,
                               std::string* why);

}  // namespace vexa::stress
