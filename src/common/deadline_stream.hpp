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
// Deadlines are watched lazily, as a relay needs them: renewing a deadline
// before every operation only stores an instant. Each direction has one
// watchdog timer, armed for the earliest deadline of an operation; when it
// fires it cancels the operation whose deadline passed, or re-arms itself
// for the deadline that replaced it. A busy stream therefore touches its
// timer about once per deadline span instead of twice per operation. The
// watchdog stays armed after an operation until its instant comes or the
// stream is destroyed.
//
// async_wait waits until the socket beneath is ready to read (under the read
// deadline) or to write (under the write deadline), as the socket's own
// async_wait does; it exists where the next layer has one.
//
// DeadlineStream models AsyncReadStream and AsyncWriteStream, so asio's
// composed operations (async_read, async_write) and Beast run over it. As for
// any stream, at most one read and one write may be pending at a time. The
// next layer's executor must run one handler at a time (a strand, or a
// context run by one thread), and the stream's users run there too: the
// watchdog and the operations' completions share the stream's state.
#pragma once

#include "common/asio.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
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
        watch_(std::make_shared<Watches>(next_.get_executor())) {}

  DeadlineStream(DeadlineStream&&) = default;
  DeadlineStream& operator=(DeadlineStream&& other) {
    stopWatchdogs();
    next_ = std::move(other.next_);
    watch_ = std::move(other.watch_);
    return *this;
  }
  ~DeadlineStream() { stopWatchdogs(); }

  executor_type get_executor() { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }

  void setDeadline(Clock::time_point at) {
    watch_->read.deadline = at;
    watch_->write.deadline = at;
  }
  void setReadDeadline(Clock::time_point at) { watch_->read.deadline = at; }
  void setWriteDeadline(Clock::time_point at) { watch_->write.deadline = at; }
  void clearDeadlines() {
    watch_->read.deadline.reset();
    watch_->write.deadline.reset();
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          startWithDeadline(watch_->read, std::move(handler),
                            [this, b](auto&& t) { return next_.async_read_some(b, std::forward<decltype(t)>(t)); });
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          startWithDeadline(watch_->write, std::move(handler),
                            [this, b](auto&& t) { return next_.async_write_some(b, std::forward<decltype(t)>(t)); });
        },
        token, buffers);
  }

  template <typename Token>
  auto async_wait(asio::socket_base::wait_type type, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, asio::socket_base::wait_type t) {
          Watch& watch = t == asio::socket_base::wait_write ? watch_->write : watch_->read;
          startWithDeadline<false>(watch, std::move(handler), [this, t](auto&& h) {
            return next_.async_wait(t, std::forward<decltype(h)>(h));
          });
        },
        token, type);
  }

 private:
  // The deadline state of one direction.
  struct Watch {
    explicit Watch(const executor_type& executor) : timer(executor) {}

    std::optional<Clock::time_point> deadline;  // for operations started from now on
    asio::steady_timer timer;                   // the watchdog
    bool armed = false;                         // a watchdog wait is pending
    Clock::time_point armedFor;                 // ... and ends then
    uint64_t generation = 0;                    // tells a replaced wait from the current one
    bool pending = false;                       // an operation with a deadline runs
    Clock::time_point operationDeadline;        // ... and must end by then
    bool expired = false;                       // ... and the watchdog cancelled it
    asio::cancellation_signal cancel;           // cancels the pending operation
  };
  struct Watches {
    explicit Watches(const executor_type& executor) : read(executor), write(executor) {}
    Watch read;
    Watch write;
  };

  // Starts an operation under the watch's deadline. Its handler takes the
  // error and the bytes moved, or, for a wait (kMovesBytes false), the error
  // alone.
  template <bool kMovesBytes = true, typename Handler, typename StartOperation>
  void startWithDeadline(Watch& watch, Handler handler, StartOperation start) {
    if (!watch.deadline) {
      start(std::move(handler));
      return;
    }
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    if (Clock::now() >= *watch.deadline) {
      if constexpr (kMovesBytes) {
        asio::post(executor, asio::append(std::move(handler), error_code(asio::error::timed_out),
                                          std::size_t{0}));
      } else {
        asio::post(executor, asio::append(std::move(handler), error_code(asio::error::timed_out)));
      }
      return;
    }
    watch.pending = true;
    watch.expired = false;
    watch.operationDeadline = *watch.deadline;
    if (!watch.armed || watch.armedFor > watch.operationDeadline) {
      arm(watch_, watch, watch.operationDeadline);
    }
    // The caller's cancellation reaches the operation through the same
    // signal the watchdog uses.
    auto callerSlot = asio::get_associated_cancellation_slot(handler);
    if (callerSlot.is_connected()) {
      callerSlot.assign([&cancel = watch.cancel](asio::cancellation_type type) { cancel.emit(type); });
    }
    start(asio::bind_cancellation_slot(
        watch.cancel.slot(),
        asio::bind_executor(executor, [state = watch_, &watch, handler = std::move(handler)](
                                          error_code ec, auto... moved) mutable {
          const std::size_t n = (std::size_t{0} + ... + moved);
          watch.pending = false;
          watch.cancel.slot().clear();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.clear();
          // The watchdog cancelled the operation before a byte moved: that
          // is the time-out. Bytes that made it are always delivered, and a
          // cancellation of the caller's own stays operation_aborted.
          if (watch.expired && n == 0 && ec == asio::error::operation_aborted) {
            ec = asio::error::timed_out;
          }
          watch.expired = false;
          if constexpr (kMovesBytes) {
            std::move(handler)(ec, n);
          } else {
            std::move(handler)(ec);
          }
        })));
  }

  // The watchdog's handler holds the shared state, so it may outlive the
  // stream; it does nothing once its wait was replaced or cancelled.
  static void arm(const std::shared_ptr<Watches>& state, Watch& watch, Clock::time_point at) {
    watch.armed = true;
    watch.armedFor = at;
    const uint64_t generation = ++watch.generation;
    watch.timer.expires_at(at);  // a replaced wait ends with operation_aborted
    watch.timer.async_wait([state, &watch, generation](error_code ec) {
      if (ec || generation != watch.generation) return;
      onWatchdog(state, watch);
    });
  }

  static void onWatchdog(const std::shared_ptr<Watches>& state, Watch& watch) {
    watch.armed = false;
    if (!watch.pending) return;  // armed again by the next operation
    if (Clock::now() >= watch.operationDeadline) {
      watch.expired = true;
      watch.cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    arm(state, watch, watch.operationDeadline);  // the deadline moved on meanwhile
  }

  // The watchdogs' waits end at once; their handlers hold the shared state
  // until they ran.
  void stopWatchdogs() {
    if (!watch_) return;
    watch_->read.timer.cancel();
    watch_->write.timer.cancel();
  }

  NextLayer next_;
  std::shared_ptr<Watches> watch_;
};

}  // namespace vexa
