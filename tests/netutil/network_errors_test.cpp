#include "netutil/network_errors.hpp"

#include "common/asio.hpp"
#include "netutil/curl_https_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace vexa::netutil {
namespace {

using asio::ip::tcp;

std::error_code asStd(error_code ec) { return ec; }

TEST(IsExpectedNetworkError, ClassifiesByErrorClass) {
  const Error eof = Error::fromCode(asStd(asio::error::eof));
  const Error reset = Error::fromCode(asStd(asio::error::connection_reset));
  struct Case {
    const char* name;
    Error error;
    bool expected;
  };
  const Case cases[] = {
      {"no error", Error(""), false},
      {"end of stream", eof, true},
      {"end of stream under a text of its own, not a wrap", Error("EOF", eof.code()), true},
      {"a wrap of end of stream", Error::wrapWithContext("failed to read response", eof), false},
      {"operation aborted by a local close", Error::fromCode(asStd(asio::error::operation_aborted)),
       true},
      {"bad descriptor (used after close)", Error::fromCode(asStd(asio::error::bad_descriptor)),
       true},
      {"broken pipe", Error::fromCode(asStd(asio::error::broken_pipe)), true},
      {"connection reset", reset, true},
      {"a wrap of a reset", Error::wrapWithContext("read tcp 127.0.0.1:1", reset), true},
      {"reset in the generic category", Error::fromCode(std::make_error_code(std::errc::connection_reset)),
       true},
      {"read time-out", Error::fromCode(asStd(asio::error::timed_out)), false},
      {"time-out of the HTTPS client", Error("Timeout was reached", std::error_code(28, curlCategory())),
       false},
      {"connection refused", Error::fromCode(asStd(asio::error::connection_refused)), false},
      {"a reset named only in the text", Error("read: connection reset by peer"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isExpectedNetworkError(c.error), c.expected);
  }
  EXPECT_FALSE(isExpectedNetworkError(std::error_code()));
  EXPECT_TRUE(isExpectedNetworkError(asStd(asio::error::eof)));
  EXPECT_TRUE(isExpectedNetworkError(asStd(asio::error::connection_reset)));
  EXPECT_FALSE(isExpectedNetworkError(asStd(asio::error::timed_out)));
}

// The codes real sockets report for the ordinary ends of a connection,
// whatever the system calls them.
TEST(IsExpectedNetworkError, RecognisesWhatSocketsReport) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto connectedPair = [&] {
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    return std::pair{std::move(client), std::move(server)};
  };
  // A read that is under way when `end` runs.
  auto pendingRead = [&](tcp::socket& socket, auto end) {
    char byte = 0;
    std::optional<error_code> result;
    socket.async_read_some(asio::buffer(&byte, 1),
                           [&](error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.poll();
    end();
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(result) << "the read did not end";
    return result.value_or(error_code());
  };
  char byte = 0;
  error_code ec;
  {
    SCOPED_TRACE("the peer closed");
    auto [client, server] = connectedPair();
    server.close();
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(isExpectedNetworkError(Error::fromCode(ec)));
  }
  {
    SCOPED_TRACE("the peer reset");
    auto [client, server] = connectedPair();
    ec = pendingRead(client, [&server = server] {
      server.set_option(asio::socket_base::linger(true, 0));
      server.close();
    });
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(isExpectedNetworkError(Error::fromCode(ec))) << ec.message();
  }
  {
    SCOPED_TRACE("used after a local close");
    auto [client, server] = connectedPair();
    client.close();
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(isExpectedNetworkError(Error::fromCode(ec))) << ec.message();
  }
  {
    SCOPED_TRACE("a pending read ended by a local close");
    auto [client, server] = connectedPair();
    ec = pendingRead(client, [&client = client] { client.close(); });
    EXPECT_TRUE(ec);
    EXPECT_TRUE(isExpectedNetworkError(Error::fromCode(ec))) << ec.message();
  }
  {
    SCOPED_TRACE("a write after this side's shutdown");
    auto [client, server] = connectedPair();
    client.shutdown(tcp::socket::shutdown_send);
    client.write_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(isExpectedNetworkError(Error::fromCode(ec))) << ec.message();
  }
}

}  // namespace
}  // namespace vexa::netutil
