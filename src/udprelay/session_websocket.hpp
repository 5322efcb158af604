// What a proxied UDP session does with its WebSocket, apart from the
// connection beneath: the options it sets before the opening handshake, the
// datagram it makes of each message read, and how it reads the end of the
// reading. Templated on the stream beneath, so that the same code runs over
// the session's TLS and over a stream in memory.
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::udprelay {

inline constexpr std::string_view kSessionUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::size_t kWebSocketBufferBytes = 262'144;

// Binary messages, each written in one frame, and the browser's User-Agent
// and the session cookie on the opening request. Beast's other defaults
// stay: no per-message deflate, its largest message, its client timeouts.
template <typename NextLayer>
void applySessionOptions(boost::beast::websocket::stream<NextLayer>& ws, std::string cookie) {
  namespace websocket = boost::beast::websocket;
  namespace http = boost::beast::http;
  ws.binary(true);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWebSocketBufferBytes);
  ws.set_option(websocket::stream_base::decorator(
      [cookie = std::move(cookie)](websocket::request_type& request) {
        request.set(http::field::user_agent, kSessionUserAgent);
        request.set(http::field::cookie, cookie);
      }));
}

// Makes `datagram` the answer header (its first `headerSize` bytes, kept
// from the call before) followed by the whole of `message`, and empties
// `message` for the next read. Every message, binary or text, is data.
inline void datagramFromMessage(std::vector<uint8_t>& datagram, std::size_t headerSize,
                                boost::beast::flat_buffer& message) {
  datagram.resize(headerSize);
  const auto* bytes = static_cast<const uint8_t*>(message.data().data());
  datagram.insert(datagram.end(), bytes, bytes + message.size());
  message.consume(message.size());
}

// Gives back what a message larger than the session's read buffer made the
// two buffers grow to (Beast reads a message of up to 16 MiB whole; no
// datagram carries more than 65,535 bytes): one such message must not stay
// in the session's memory for its life. The header bytes stay.
inline void releaseGrownBuffers(std::vector<uint8_t>& datagram, std::size_t headerSize,
                                boost::beast::flat_buffer& message) {
  if (message.capacity() > kWebSocketBufferBytes) message.shrink_to_fit();
  if (datagram.capacity() > kWebSocketBufferBytes) {
    datagram.resize(headerSize);
    datagram.shrink_to_fit();
  }
}

// How the read that ended a session's reading is told: `quiet` ends
// (expected network errors, a cancelled read, a close frame with code 1000
// or 1001) are not logged.
struct ReadEnd {
  bool quiet = false;
  Error error;
};

template <typename NextLayer>
ReadEnd describeReadEnd(const boost::beast::websocket::stream<NextLayer>& ws, error_code ec,
                        bool expectedNetworkError) {
  namespace websocket = boost::beast::websocket;
  ReadEnd end{expectedNetworkError || ec == asio::error::operation_aborted, Error::fromCode(ec)};
  if (ec == websocket::error::closed) {
    const auto code = ws.reason().code;
    end.quiet = code == websocket::close_code::normal || code == websocket::close_code::going_away;
    end.error = Error(fmt::format("websocket: close {}", static_cast<unsigned>(code)), ec);
  }
  return end;
}

}  // namespace vexa::udprelay
