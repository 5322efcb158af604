// A stream with read and write deadlines.
//
// A deadline is an absolute instant, one for reads and one for writes, that
// can be replaced or removed at any time. A read or write that starts after
// its deadline, or is still pending when the deadline passes, fails with
// asio::error::timed_out. The pending operation is cancelled on its own (per
// operation cancellation), so the stream stays usable: a new deadline makes
// the next operation run normally. A deadline applies to operations started
// after it was set.
//
// DeadlineStream models AsyncReadStream and AsyncWriteStream, so asio's
// composed operations (async_read, async_write) and Beast run over it. As for
// any stream, at most one read and one write may be pending at a time.
#pragma once

#include "common/asio.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace vexa {

template <typename NextLayer>
class DeadlineStream {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = typename NextLayer::executor_type;

  template <typename... Args>
  explicit DeadlineStream(Args&&... args)
      : next_(std::forward<Args>(args)...),
        readTimer_(next_.get_executor()),
        writeTimer_(next_.get_executor()) {}

  executor_type get_executor() { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }

  void setDeadline(Clock::time_point at) {
    readDeadline_ = at;
    writeDeadline_ = at;
  }
  void setReadDeadline(Clock::time_point at) { readDeadline_ = at; }
  void setWriteDeadline(Clock::time_point at) { writeDeadline_ = at; }
  void clearDeadlines() {
    readDeadline_.reset();
    writeDeadline_.reset();
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          startWithDeadline(readDeadline_, readTimer_, std::move(handler),
                            [this, b](auto&& t) { return next_.async_read_some(b, std::forward<decltype(t)>(t)); });
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          startWithDeadline(writeDeadline_, writeTimer_, std::move(handler),
                            [this, b](auto&& t) { return next_.async_write_some(b, std::forward<decltype(t)>(t)); });
        },
        token, buffers);
  }

 private:
  template <typename Handler, typename StartOperation>
  void startWithDeadline(const std::optional<Clock::time_point>& deadline, asio::steady_timer& timer,
                         Handler handler, StartOperation start) {
    if (!deadline) {
      start(std::move(handler));
      return;
    }
    if (Clock::now() >= *deadline) {
      auto executor = asio::get_associated_executor(handler, next_.get_executor());
      asio::post(executor, asio::append(std::move(handler), error_code(asio::error::timed_out),
                                        std::size_t{0}));
      return;
    }
    timer.expires_at(*deadline);
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::experimental::make_parallel_group(start(asio::deferred), timer.async_wait(asio::deferred))
        .async_wait(
            asio::experimental::wait_for_one(),
            asio::bind_cancellation_slot(
                slot, asio::bind_executor(executor, [handler = std::move(handler)](
                                                        std::array<std::size_t, 2> order,
                                                        error_code ec, std::size_t n,
                                                        error_code timerError) mutable {
                  // The timer expired first and the operation was cancelled
                  // without moving a byte: that is the time-out. A timer that
                  // ended because the caller cancelled the whole operation
                  // leaves operation_aborted as it is. Bytes that made it are
                  // always delivered.
                  if (order[0] == 1 && !timerError && n == 0 &&
                      ec == asio::error::operation_aborted) {
                    ec = asio::error::timed_out;
                  }
                  std::move(handler)(ec, n);
                })));
  }

  NextLayer next_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

}  // namespace vexa
