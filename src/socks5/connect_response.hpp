// The proxy server's answer to CONNECT, as the one read that decides it
// holds it: whether it opens the tunnel, its first line for the log, and
// the bytes of the target's stream that came behind it in that same read.
//
// Nothing beyond that read is taken as part of the answer. An answer whose
// head ends in that read (CR LF CR LF) hands what follows it to the client;
// any other accepted answer (a bare status text, LF-only line ends, a head
// that goes on in a later read) is taken whole, and every later byte is the
// target's: a target that speaks first (a mail or SSH banner) is never held
// up, let alone swallowed, by a search for an end of head that never comes.
#pragma once

#include <cstddef>
#include <string_view>

namespace vexa::socks5 {

// The first read of the answer takes at most this many bytes; the outcome
// is decided on them alone.
inline constexpr std::size_t kResponseReadLimit = 1024;

// Whether the bytes of the first read accept the CONNECT.
bool isConnectEstablished(std::string_view response);

// The answer up to its first CRLF (all of it when there is none).
std::string_view firstLine(std::string_view response);

// The bytes of `response` behind its first CR LF CR LF, a view into it;
// empty when it holds none.
std::string_view bytesBehindHead(std::string_view response);

// What the first read of the answer means for the tunnel.
struct ConnectAnswer {
  bool established = false;
  std::string_view firstLine;  // for the log
  // Bytes of the target's stream to pass to the client ahead of the relay:
  // those behind the head of an accepted answer; empty otherwise.
  std::string_view early;
};

// Reads the bytes of the first read; the views point into `response`.
ConnectAnswer readConnectAnswer(std::string_view response);

}  // namespace vexa::socks5
