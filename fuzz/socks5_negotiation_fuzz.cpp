// Fuzz target of the SOCKS5 negotiation: the input is everything a client
// sends on a fresh connection. The negotiation runs twice, once with the
// input arriving in one piece and once a byte per read, and the target stops
// the process when
//   - anything but nothing or the method selection 05 00 was written,
//   - a request came out without the method selection before it,
//   - a request came out of other bytes than its own at the input's start,
//   - the bytes behind the request (its early bytes, then what was left
//     unread) are not exactly the rest of the input,
//   - read a byte per read, the request's last byte was not the last read,
//   - the two runs disagree (the outcome may not depend on how the bytes
//     arrive).
#include "socks5/negotiation.hpp"

#include "support/memory_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vexa::socks5::Request;
using vexa::test::MemoryStream;
namespace asio = vexa::asio;

struct Outcome {
  std::optional<Request> request;
  std::string written;
  std::string unread;
};

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "socks5 negotiation: %s\n", what);
  std::abort();
}

Outcome negotiateOver(MemoryStream& stream, asio::io_context& io) {
  // Debug lines on, so their formatting runs too; they go nowhere.
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const vexa::Logger logger(true, devNull);
  Outcome out;
  bool done = false;
  asio::co_spawn(io, vexa::socks5::negotiate(stream, logger),
                 [&](std::exception_ptr fault, std::optional<Request> request) {
                   require(!fault, "negotiation raised a fault");
                   out.request = std::move(request);
                   done = true;
                 });
  io.restart();
  io.run();
  require(done, "negotiation did not finish on a stream that never waits");
  out.written = stream.written();
  out.unread = stream.unread();
  return out;
}

// The length of the greeting and request at the start of `in`, read by the
// wire format alone; 0 when `in` holds no complete request.
std::size_t requestLength(std::string_view in) {
  if (in.size() < 2) return 0;
  std::size_t at = 2 + static_cast<uint8_t>(in[1]);  // VER NMETHODS METHODS
  if (in.size() < at + 4) return 0;
  const auto addressType = static_cast<uint8_t>(in[at + 3]);
  at += 4;  // VER CMD RSV ATYP
  switch (addressType) {
    case 1: at += 4; break;
    case 4: at += 16; break;
    case 3:
      if (in.size() < at + 1) return 0;
      at += 1 + static_cast<uint8_t>(in[at]);
      break;
    default: return 0;
  }
  at += 2;  // DST.PORT
  return in.size() < at ? 0 : at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static asio::io_context io;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  MemoryStream whole(io.get_executor(), input);
  const Outcome a = negotiateOver(whole, io);
  auto pieces = MemoryStream::chunked(io.get_executor(), input, 1);
  const Outcome b = negotiateOver(pieces, io);

  require(a.written.empty() || a.written == std::string("\x05\x00", 2),
          "wrote something other than the method selection");
  if (a.request) {
    require(!a.written.empty(), "request without the method selection");
    const std::size_t length = requestLength(input);
    require(length != 0, "request taken from other than exactly its own bytes");
    const std::size_t requestAt = 2 + static_cast<uint8_t>(input[1]);
    require(input[0] == 5 && input[requestAt] == 5,
            "request accepted with a version other than 5");
    for (const Outcome* o : {&a, &b}) {
      const std::string behind(o->request->early.begin(), o->request->early.end());
      require(behind + o->unread == input.substr(length),
              "bytes behind the request lost, repeated or reordered");
      require(o->request->early.size() <= vexa::socks5::NegotiationInput::kCapacity,
              "more early bytes than the negotiation's buffer holds");
    }
    require(b.request->early.empty(), "read past the request a byte at a time");
  }
  require(a.written == b.written && a.request.has_value() == b.request.has_value(),
          "outcome depends on how the bytes arrive");
  if (a.request) {
    require(a.request->command == b.request->command && a.request->target == b.request->target,
            "request depends on how the bytes arrive");
  }
  return 0;
}
