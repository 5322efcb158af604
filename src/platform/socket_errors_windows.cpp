#include "platform/socket_errors.hpp"

#include <boost/system/error_code.hpp>

#include <windows.h>
#include <winsock2.h>

// What a pending operation on a socket reads when its handle is closed
// (Wine's completion of it); not in every SDK's headers.
#ifndef ERROR_HANDLES_CLOSED
#define ERROR_HANDLES_CLOSED 676L
#endif

namespace vexa::platform {

bool isSystemConnectionEnd(std::error_code code) {
  // Asio's codes come in Boost's system category, which turns into a
  // category of its own on conversion; codes of the standard library's
  // system category mean the same.
  const std::error_category& category = code.category();
  if (category != std::system_category() &&
      category != static_cast<const std::error_category&>(boost::system::system_category())) {
    return false;
  }
  switch (code.value()) {
    case WSAECONNABORTED:
    case ERROR_CONNECTION_ABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case ERROR_NETNAME_DELETED:
    case WSAENOTSOCK:
    case ERROR_HANDLES_CLOSED: return true;
    default: return false;
  }
}

}  // namespace vexa::platform
