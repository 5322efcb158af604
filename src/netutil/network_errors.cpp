#include "netutil/network_errors.hpp"

#include "common/asio.hpp"
#include "platform/socket_errors.hpp"

namespace vexa::netutil {
namespace {

bool isEndOfStream(std::error_code code) {
  return code == static_cast<std::error_code>(error_code(asio::error::eof));
}

// The classes that any error, wrap or not, is judged by, and the codes the
// system has for the same ends.
bool isClosedBrokenOrReset(std::error_code code) {
  return code == std::errc::operation_canceled || code == std::errc::bad_file_descriptor ||
         code == std::errc::broken_pipe || code == std::errc::connection_reset ||
         platform::isSystemConnectionEnd(code);
}

}  // namespace

bool isExpectedNetworkError(std::error_code code) {
  if (!code) return false;
  return isEndOfStream(code) || isClosedBrokenOrReset(code);
}

bool isExpectedNetworkError(const Error& error) {
  const std::error_code code = error.code();
  if (!code) return false;
  // Only the end of stream itself counts, not a message wrapped around it.
  if (isEndOfStream(code)) return error.cause() == nullptr;
  return isClosedBrokenOrReset(code);
}

}  // namespace vexa::netutil
