// The network error classes with the codes Windows reports: those of
// Winsock's calls, as Asio hands them over, and those of the completions of
// overlapped operations.
#if defined(_WIN32)
#include "netutil/network_errors.hpp"

#include "common/asio.hpp"

#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <string>

namespace vexa::netutil {
namespace {

TEST(IsExpectedNetworkErrorOnWindows, ClassifiesTheSystemsCodes) {
  struct Case {
    const char* name;
    int code;
    bool expected;
  };
  const Case cases[] = {
      {"WSAECONNRESET: reset by the peer", WSAECONNRESET, true},
      {"WSAECONNABORTED: aborted by the local stack", WSAECONNABORTED, true},
      {"ERROR_CONNECTION_ABORTED: the same, as a completion", ERROR_CONNECTION_ABORTED, true},
      {"WSAENETRESET: broken, found by a keep-alive", WSAENETRESET, true},
      {"WSAESHUTDOWN: a send after this side's shutdown", WSAESHUTDOWN, true},
      {"ERROR_NETNAME_DELETED: a reset or a local close, as a completion", ERROR_NETNAME_DELETED,
       true},
      {"ERROR_OPERATION_ABORTED: aborted by a local close", ERROR_OPERATION_ABORTED, true},
      {"ERROR_HANDLES_CLOSED: the handle closed under a pending operation", 676, true},
      {"WSAENOTSOCK: a closed handle used", WSAENOTSOCK, true},
      {"WSAEBADF: a closed socket object used", WSAEBADF, true},
      {"ERROR_BROKEN_PIPE", ERROR_BROKEN_PIPE, true},
      {"WSAETIMEDOUT: a time-out, the deadlines' own code too", WSAETIMEDOUT, false},
      {"ERROR_SEM_TIMEOUT: a time-out, as a completion", ERROR_SEM_TIMEOUT, false},
      {"WSAECONNREFUSED", WSAECONNREFUSED, false},
      {"ERROR_CONNECTION_REFUSED", ERROR_CONNECTION_REFUSED, false},
      {"ERROR_PORT_UNREACHABLE", ERROR_PORT_UNREACHABLE, false},
      {"WSAENETUNREACH", WSAENETUNREACH, false},
      {"WSAEHOSTUNREACH", WSAEHOSTUNREACH, false},
      {"WSAENETDOWN", WSAENETDOWN, false},
      {"WSAEWOULDBLOCK", WSAEWOULDBLOCK, false},
      {"WSAEMSGSIZE", WSAEMSGSIZE, false},
      {"WSAEADDRINUSE", WSAEADDRINUSE, false},
      {"WSAEACCES", WSAEACCES, false},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As Asio reports it.
    const std::error_code fromAsio = error_code(c.code, boost::system::system_category());
    EXPECT_EQ(isExpectedNetworkError(fromAsio), c.expected);
    EXPECT_EQ(isExpectedNetworkError(Error::fromCode(fromAsio)), c.expected);
    // Classes hold through a wrap.
    EXPECT_EQ(isExpectedNetworkError(
                  Error::wrapWithContext("read tcp 127.0.0.1:1", Error::fromCode(fromAsio))),
              c.expected);
  }
  // The codes only Windows has mean the same in the standard library's
  // system category (where Boost's conversion puts Asio's codes with other
  // toolchains).
  for (const int code :
       std::initializer_list<int>{WSAECONNABORTED, ERROR_CONNECTION_ABORTED, WSAENETRESET,
                                  WSAESHUTDOWN, ERROR_NETNAME_DELETED, WSAENOTSOCK, 676}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(isExpectedNetworkError(std::error_code(code, std::system_category())));
  }
  EXPECT_FALSE(isExpectedNetworkError(std::error_code(WSAETIMEDOUT, std::system_category())));
  // The same number in another category is another error.
  EXPECT_FALSE(isExpectedNetworkError(std::error_code(WSAECONNABORTED, std::generic_category())));
  // Asio's own names for the codes.
  EXPECT_TRUE(isExpectedNetworkError(std::error_code(error_code(asio::error::connection_aborted))));
  EXPECT_TRUE(isExpectedNetworkError(std::error_code(error_code(asio::error::network_reset))));
  EXPECT_TRUE(isExpectedNetworkError(std::error_code(error_code(asio::error::shut_down))));
  EXPECT_TRUE(isExpectedNetworkError(std::error_code(error_code(asio::error::not_socket))));
  EXPECT_FALSE(isExpectedNetworkError(std::error_code(error_code(asio::error::timed_out))));
}

}  // namespace
}  // namespace vexa::netutil
#endif  // _WIN32
