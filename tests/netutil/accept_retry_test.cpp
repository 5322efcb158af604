#include "netutil/accept_retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace vexa::netutil {
namespace {

using namespace std::chrono_literals;

TEST(AcceptRetry, OnlyShortagesAndAbortedConnectionsPass) {
  const struct {
    int code;
    bool passes;
  } cases[] = {
      {EMFILE, true},        {ENFILE, true},       {ENOBUFS, true},
      {ENOMEM, true},        {ECONNABORTED, true}, {EBADF, false},
      {EINVAL, false},       {ENOTSOCK, false},    {EOPNOTSUPP, false},
      {ECANCELED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(isPassingAcceptError(error_code(c.code, boost::system::system_category())),
              c.passes);
  }
  // What closing the listener under a pending accept reports.
  EXPECT_FALSE(isPassingAcceptError(asio::error::operation_aborted));
  EXPECT_FALSE(isPassingAcceptError(asio::error::bad_descriptor));
  EXPECT_TRUE(isPassingAcceptError(asio::error::no_descriptors));
}

TEST(AcceptRetry, WaitsDoubleUpToASecondAndABurstIsReportedOnce) {
  using Clock = AcceptBackoff::Clock;
  AcceptBackoff backoff;
  auto now = Clock::now();
  std::vector<std::chrono::milliseconds> waits;
  int starts = 0;
  for (int i = 0; i < 12; ++i) {
    const auto step = backoff.failed(now);
    waits.push_back(step.wait);
    starts += step.startsBurst;
    now += step.wait;
  }
  const std::vector<std::chrono::milliseconds> expected{
      5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms, 1000ms, 1000ms};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(starts, 1);

  // Descriptors coming free one by one: each accept is followed by a failure
  // again. The waits start afresh; the burst goes on.
  backoff.succeeded();
  auto step = backoff.failed(now + 1ms);
  EXPECT_FALSE(step.startsBurst);
  EXPECT_EQ(step.wait, 5ms);
  now += 1ms;

  // Quiet for the burst gap: the next failure starts a new burst.
  backoff.succeeded();
  step = backoff.failed(now + AcceptBackoff::kBurstGap);
  EXPECT_TRUE(step.startsBurst);
  EXPECT_EQ(step.wait, 5ms);
}

// A listener whose accepts complete with the scripted results, in order.
class ScriptedListener {
 public:
  explicit ScriptedListener(std::deque<int> script) : script_(std::move(script)) {}
  int attempts() const { return attempts_; }

  template <typename Token>
  auto async_accept(asio::any_io_executor executor, Token&& token) {
    return asio::async_initiate<Token, void(error_code, asio::ip::tcp::socket)>(
        [this](auto handler, asio::any_io_executor socketExecutor) {
          ++attempts_;
          error_code ec;
          if (!script_.empty()) {
            ec = error_code(script_.front(), boost::system::system_category());
            script_.pop_front();
          }
          const auto resume = asio::get_associated_executor(handler, socketExecutor);
          asio::post(resume, [handler = std::move(handler), ec, socketExecutor]() mutable {
            std::move(handler)(ec, asio::ip::tcp::socket(socketExecutor));
          });
        },
        token, std::move(executor));
  }

 private:
  std::deque<int> script_;  // errno values, 0 for an accepted connection
  int attempts_ = 0;
};

TEST(AcceptRetry, ShortagesAreWaitedOutAndOtherFailuresEndTheLoop) {
  asio::io_context io;
  // A burst of three shortages, a connection, one more shortage (while
  // descriptors come free one by one), a connection, then the listener is
  // closed.
  ScriptedListener listener({EMFILE, ENFILE, ENOBUFS, 0, EMFILE, 0, EBADF});
  std::vector<error_code> reported;
  std::vector<error_code> outcomes;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        AcceptBackoff backoff;
        for (;;) {
          auto [ec, socket] = co_await acceptPastShortages(
              listener, io.get_executor(), backoff,
              [&reported](error_code failure) { reported.push_back(failure); });
          outcomes.push_back(ec);
          if (ec) co_return;
        }
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(listener.attempts(), 7);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[2], asio::error::bad_descriptor);
  ASSERT_EQ(reported.size(), 1u) << "one report for the burst";
  EXPECT_EQ(reported[0], asio::error::no_descriptors);
}

}  // namespace
}  // namespace vexa::netutil
