/*
 * Exercises DeadlineStream, which puts read and write deadlines on an underlying stream, mostly
 * over a real loopback TCP pair. A typical test sets a deadline, starts an operation and checks
 * the error, the byte count and that the stream can be used again. The error code separates three
 * endings: timed_out for a passed deadline, operation_aborted for the caller's cancellation and
 * eof for a closed peer. One further test swaps the socket for a fake layer that is slow to
 * cancel, to fix the order in which timer and read finish.
 */
#include "common/deadline_stream.hpp"

#include "io_threads.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = DeadlineStream<tcp::socket>;

// A connected loopback pair: `stream` (the side under test, wrapped) and its
// plain `peer`.
class DeadlineStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one. The blocking connect returns before accept is
    // called, since the listening socket's backlog completes the handshake.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    stream_.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
  }

  // Writes to the stream without reading on the other side until a write
  // would block; the number of bytes written.
  std::size_t fillSendBuffer() {
    auto& socket = stream_.next_layer();
    // Small buffers on both sides keep the amount to be written low; the system may adjust the
    // sizes, hence the measured total.
    socket.set_option(asio::socket_base::send_buffer_size(4096));
    peer_.set_option(asio::socket_base::receive_buffer_size(4096));
    // Otherwise write_some would wait for a peer that does not read, instead of returning
    // would_block.
    socket.non_blocking(true);
    const std::vector<uint8_t> chunk(4096, 'f');
    std::size_t total = 0;
    for (;;) {
      error_code ec;
      const std::size_t n = socket.write_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      total += n;
    }
    socket.non_blocking(false);
    return total;
  }

  asio::io_context io_;
  Stream stream_{io_};
  tcp::socket peer_{io_};
};

TEST_F(DeadlineStreamTest, PassedDeadlineFailsAtOnceAndMovesNoBytes) {
  // The lambda captures by reference and is a temporary, but it lives until runFor returns and so
  // outlasts the coroutine's run.
  test::runFor(io_, [&]() -> awaitable<void> {
    co_await asio::async_write(peer_, asio::buffer(std::string("ping")), asio::use_awaitable);

    // The four bytes may already be waiting; an operation started after its deadline must fail
    // even then.
    stream_.setDeadline(Clock::now() - 1s);
    char in[8];
    auto [readError, readBytes] = co_await stream_.async_read_some(asio::buffer(in), useTuple);
    EXPECT_EQ(readError, asio::error::timed_out);
    EXPECT_EQ(readBytes, 0u);
    auto [writeError, written] =
        co_await stream_.async_write_some(asio::buffer(std::string("lost")), useTuple);
    EXPECT_EQ(writeError, asio::error::timed_out);
    EXPECT_EQ(written, 0u);

    // Nothing was consumed or sent: the same bytes arrive once the deadlines
    // are gone.
    stream_.clearDeadlines();
    std::string got(4, '\0');
    co_await asio::async_read(stream_, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "ping");
    co_await asio::async_write(stream_, asio::buffer(std::string("pong")), asio::use_awaitable);
    std::string back(4, '\0');
    co_await asio::async_read(peer_, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, "pong");
  }());
}

TEST_F(DeadlineStreamTest, PendingReadTimesOutAndTheStreamStaysUsable) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> rearm;
  };
  // A passed deadline must not stick: either a later one or none at all makes reading possible
  // again.
  const Case cases[] = {
      {"new read deadline", [](Stream& s) { s.setReadDeadline(Clock::now() + 10s); }},
      {"deadlines cleared", [](Stream& s) { s.clearDeadlines(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::runFor(io_, [&]() -> awaitable<void> {
      const auto deadline = Clock::now() + 100ms;
      stream_.setReadDeadline(deadline);
      char in[16];
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in), useTuple);
      EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
      EXPECT_EQ(n, 0u);
      // A lower bound alone; how late the timer fires depends on the machine's load.
      EXPECT_GE(Clock::now(), deadline) << "timed out before the deadline";

      c.rearm(stream_);
      // If the timed-out read were still pending underneath, it would take these bytes and the
      // next read would miss them.
      co_await asio::async_write(peer_, asio::buffer(std::string("late data")), asio::use_awaitable);
      std::string got(9, '\0');
      auto [readError, readBytes] = co_await asio::async_read(stream_, asio::buffer(got), useTuple);
      EXPECT_FALSE(readError) << readError.message();
      EXPECT_EQ(readBytes, 9u);
      EXPECT_EQ(got, "late data");
    }());
  }
}

TEST_F(DeadlineStreamTest, ReadDeadlineLeavesWritesAlone) {
  test::runFor(io_, [&]() -> awaitable<void> {
    // Already passed, so a write that looked at the read deadline would fail at once.
    stream_.setReadDeadline(Clock::now() - 1s);
    co_await asio::async_write(stream_, asio::buffer(std::string("out")), asio::use_awaitable);
    std::string got(3, '\0');
    co_await asio::async_read(peer_, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "out");
  }());
}

TEST_F(DeadlineStreamTest, PendingWriteTimesOutAndTheStreamStaysUsable) {
  // With the buffers full the next write cannot make progress, which is what leaves it pending.
  const std::size_t filled = fillSendBuffer();
  ASSERT_GT(filled, 0u);
  test::runFor(io_, [&]() -> awaitable<void> {
    const auto deadline = Clock::now() + 100ms;
    stream_.setWriteDeadline(deadline);
    const std::vector<uint8_t> blocked(65536, 'x');
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(blocked), useTuple);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_EQ(n, 0u);
    EXPECT_GE(Clock::now(), deadline) << "timed out before the deadline";

    // A later write with a fresh deadline goes through once the peer reads;
    // the peer sees the filler and then the tail, nothing of the timed-out
    // write.
    stream_.setWriteDeadline(Clock::now() + 10s);
    const std::string tail = "tail";
    // Room for the filler and the tail exactly; had the timed-out write left any x behind, the
    // last four bytes would not be the tail.
    std::vector<uint8_t> received(filled + tail.size());
    // Write and read run together, because the write may not finish until the peer drains the
    // buffers. wait_for_all keeps both results, errors included, where the && operator would
    // throw.
    auto [order, writeError, writeBytes, readError, readBytes] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(stream_, asio::buffer(tail), asio::deferred),
            asio::async_read(peer_, asio::buffer(received), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_EQ(writeBytes, tail.size());
    EXPECT_FALSE(readError) << readError.message();
    EXPECT_EQ(readBytes, received.size());
    EXPECT_EQ(std::string(received.end() - 4, received.end()), tail);
    EXPECT_EQ(std::count(received.begin(), received.end() - 4, 'f'),
              static_cast<std::ptrdiff_t>(filled));
  }());
}

TEST_F(DeadlineStreamTest, ComposedOperationsRunOverTheStream) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> setUp;
  };
  const Case cases[] = {
      {"no deadline", [](Stream& s) { s.clearDeadlines(); }},
      {"distant deadline", [](Stream& s) { s.setDeadline(Clock::now() + 60s); }},
  };
  std::vector<uint8_t> out(1 << 20);
  // The added i / 251 breaks the 256-byte period of i * 131: byte 0 is 0 and byte 256 is 1. Data
  // that arrives shifted by such a block therefore does not compare equal.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131 + i / 251);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp(stream_);
    test::runFor(io_, [&]() -> awaitable<void> {
      // Both directions at once, a megabyte each, through many partial
      // reads and writes.
      std::vector<uint8_t> atPeer(out.size());
      std::vector<uint8_t> atStream(out.size());
      // The four run concurrently: were they awaited one after another, a megabyte write could
      // stall on full buffers with nobody reading.
      co_await (asio::async_write(stream_, asio::buffer(out), asio::use_awaitable) &&
                asio::async_read(peer_, asio::buffer(atPeer), asio::use_awaitable) &&
                asio::async_write(peer_, asio::buffer(out), asio::use_awaitable) &&
                asio::async_read(stream_, asio::buffer(atStream), asio::use_awaitable));
      EXPECT_TRUE(atPeer == out);
      EXPECT_TRUE(atStream == out);
    }());
  }
}

TEST_F(DeadlineStreamTest, DeadlineBoundsAWholeComposedRead) {
  // The peer sends part of what async_read waits for; the deadline ends the
  // read with the bytes that did arrive.
  test::runFor(io_, [&]() -> awaitable<void> {
    co_await asio::async_write(peer_, asio::buffer(std::string("part")), asio::use_awaitable);
    // One deadline spans the several async_read_some calls that async_read makes: 4 bytes arrive,
    // and the wait for the missing 6 times out.
    stream_.setReadDeadline(Clock::now() + 100ms);
    std::string got(10, '\0');
    auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(got), useTuple);
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(got.substr(0, 4), "part");
  }());
}

TEST_F(DeadlineStreamTest, DestroyedStreamLeavesNoTimerBehind) {
  test::runFor(io_, [&]() -> awaitable<void> {
    auto local = std::make_unique<Stream>(io_);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    local->next_layer().connect(acceptor.local_endpoint());
    tcp::socket peer(io_);
    acceptor.accept(peer);
    // Far longer than the 5 seconds allowed below, so a timer left behind would keep the context
    // busy and fail the test.
    local->setReadDeadline(Clock::now() + 1h);
    co_await asio::async_write(peer, asio::buffer(std::string("one")), asio::use_awaitable);
    char in[8];
    auto [ec, n] = co_await local->async_read_some(asio::buffer(in), useTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(in, n), "one");
    local.reset();
  }());
  // The watchdog's wait ended with the stream: the context has no work left.
  EXPECT_TRUE(test::runUntilIdle(io_, 1, 5s));
}

// The watchdog is armed for the first deadline and re-arms itself when it
// finds that later operations pushed the deadline on; a stream that keeps
// receiving within the limit never times out, and times out one limit after
// the data stopped.
TEST_F(DeadlineStreamTest, RenewedDeadlinesKeepABusyStreamOpenUntilItFallsSilent) {
  // Eight sends 50 ms apart take at least 400 ms, well past one limit, so the receiver gets
  // through them by renewing the deadline.
  constexpr auto kLimit = 150ms;
  test::runFor(io_, [&]() -> awaitable<void> {
    asio::steady_timer pause(io_);
    auto sender = [&]() -> awaitable<void> {
      for (int i = 0; i < 8; ++i) {
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(peer_, asio::buffer(std::string("x")), asio::use_awaitable);
      }
    };
    auto receiver = [&]() -> awaitable<void> {
      std::size_t received = 0;
      for (;;) {
        // Set anew before each read; the limit is thus counted from the last data, not from the
        // start.
        stream_.setReadDeadline(Clock::now() + kLimit);
        char in[8];
        const auto started = Clock::now();
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in), useTuple);
        received += n;
        if (ec) {
          EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
          EXPECT_EQ(received, 8u);
          EXPECT_GE(Clock::now() - started, kLimit);
          co_return;
        }
      }
    };
    co_await (sender() && receiver());
  }());
}

TEST_F(DeadlineStreamTest, CancelledReadIsAbortedNotTimedOut) {
  asio::cancellation_signal cancel;
  std::vector<error_code> results;
  char in[8];
  stream_.setReadDeadline(Clock::now() + 10s);
  stream_.async_read_some(
      asio::buffer(in),
      asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t n) {
        EXPECT_EQ(n, 0u);
        results.push_back(ec);
      }));
  // Starts the read without blocking; with nothing to read it must still be pending when the
  // cancel comes.
  io_.poll();
  ASSERT_TRUE(results.empty());
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(test::runUntil(io_, [&] { return !results.empty(); }, 5s));
  // The handler must run once, not once for the read and again for the timer.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted) << results[0].message();

  // And the stream still reads afterwards.
  test::runFor(io_, [&]() -> awaitable<void> {
    co_await asio::async_write(peer_, asio::buffer(std::string("ok")), asio::use_awaitable);
    std::string got(2, '\0');
    co_await asio::async_read(stream_, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "ok");
  }());
}

// A next layer whose reads never complete on their own and finish a
// cancellation one turn of the event loop later than a timer does, so that
// the stream's timer always ends first.
class SlowCancelStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit SlowCancelStream(asio::io_context& io) : executor_(io.get_executor()) {}
  executor_type get_executor() { return executor_; }

  // Keeps the handler in pending_ and completes it just from the cancellation slot; the buffers
  // are not touched.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers&, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) {
          // Emplaced: Asio 1.81's any_completion_handler move-assignment
          // recurses into its converting constructor.
          pending_.emplace(std::move(handler));
          auto slot = pending_->get_cancellation_slot();
          // Without a connected slot nothing can cancel this read, and it stays pending.
          if (!slot.is_connected()) return;
          slot.assign([this](asio::cancellation_type) {
            // Two posts, one inside the other: each puts the completion behind handlers already
            // queued, which gives the timer's time to run first.
            asio::post(executor_, [this] {
              asio::post(executor_, [this] {
                // The operation is over, so its slot must no longer hold a callback that would
                // reach for pending_.
                pending_->get_cancellation_slot().clear();
                // Moved out and pending_ emptied first, so the handler may start another read from
                // inside its call.
                Pending handler = std::move(*pending_);
                pending_.reset();
                std::move(handler)(asio::error::operation_aborted, std::size_t{0});
              });
            });
          });
        },
        token);
  }

 private:
  using Pending = asio::any_completion_handler<void(error_code, std::size_t)>;
  executor_type executor_;
  // Empty while no read is outstanding; there is room for one at a time.
  std::optional<Pending> pending_;
};

TEST(DeadlineStreamCancel, CallerCancelIsAbortedEvenWhenTheTimerEndsFirst) {
  asio::io_context io;
  DeadlineStream<SlowCancelStream> stream(io);
  // An hour cannot pass here, so a timed_out result could come just from mistaking the cancelled
  // timer for an expired one.
  stream.setReadDeadline(Clock::now() + 1h);
  asio::cancellation_signal cancel;
  std::vector<error_code> results;
  char in[4];
  stream.async_read_some(asio::buffer(in),
                         asio::bind_cancellation_slot(
                             cancel.slot(), asio::bind_executor(io, [&](error_code ec, std::size_t) {
                               results.push_back(ec);
                             })));
  // Emitted before the context has run anything; the result arrives once runUntil drives it.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(test::runUntil(io, [&] { return !results.empty(); }, 5s));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted) << results[0].message();
}

TEST_F(DeadlineStreamTest, EndOfStreamIsNotATimeOut) {
  test::runFor(io_, [&]() -> awaitable<void> {
    stream_.setReadDeadline(Clock::now() + 10s);
    // Closes the peer's sending side, which the stream sees as eof well before its 10 seconds are
    // over.
    peer_.shutdown(tcp::socket::shutdown_send);
    char in[8];
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in), useTuple);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(n, 0u);
  }());
}

}  // namespace
}  // namespace vexa
