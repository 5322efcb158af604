// The time limit of an operation that must not be cancelled, on a strand of
// a two-thread io_context: it fires at its mark, and never once it is gone,
// also when its timer ran out while the strand was busy and the timer's
// handler is already queued there behind the watched operation's end.
#include "udprelay/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vexa::udprelay {
namespace {

using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~WatchdogTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `f` on the strand and waits for it.
  template <typename F>
  void onStrand(F f) {
    std::promise<void> done;
    asio::post(strand_, [&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  // Waits, away from the strand, until a timer of mark `at` has run out.
  // The io_context hands its timers over in the order of their marks, so a
  // watchdog of an earlier mark has then run out too, and its handler is
  // on its way to the strand.
  void waitPast(Clock::time_point at) {
    std::promise<void> past;
    asio::steady_timer probe(io_, at);
    probe.async_wait([&](error_code) { past.set_value(); });
    ASSERT_EQ(past.get_future().wait_for(10s), std::future_status::ready);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  asio::any_io_executor strand_ = asio::make_strand(io_);
  std::vector<std::thread> threads_;
  std::atomic<int> expired_{0};
};

TEST_F(WatchdogTest, FiresAtItsMark) {
  std::unique_ptr<Watchdog> watchdog;
  std::promise<void> fired;
  onStrand([&] {
    watchdog = std::make_unique<Watchdog>(strand_, Clock::now() + 20ms, [&] {
      ++expired_;
      fired.set_value();
    });
  });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  onStrand([&] {
    EXPECT_TRUE(watchdog->fired());
    watchdog.reset();
  });
  EXPECT_EQ(expired_.load(), 1);
}

TEST_F(WatchdogTest, NeverFiresOnceGone) {
  // `busy`: the strand is held past the mark, as by an operation that ends
  // right at it; the timer's handler is queued behind that work, and the
  // watchdog is destroyed before it runs.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "destroyed after its timer ran out" : "destroyed before its mark");
    expired_ = 0;
    const auto mark = Clock::now() + 20ms;
    onStrand([&] {
      Watchdog watchdog(strand_, mark, [&] { ++expired_; });
      if (busy) waitPast(mark + 1ms);
      EXPECT_FALSE(watchdog.fired());
    });
    if (!busy) waitPast(mark + 1ms);
    // Whatever the timer queued on the strand has run by now.
    onStrand([] {});
    EXPECT_EQ(expired_.load(), 0);
  }
}

}  // namespace
}  // namespace vexa::udprelay
