#include "app/accept_retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace vexa::app {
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

}  // namespace
}  // namespace vexa::app
