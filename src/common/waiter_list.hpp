// A list of suspended asynchronous waits, safe to use from any thread.
//
// The building block of the one-shot signal, the task counter and the timed
// semaphore: a wait is parked here until another task wakes it. Each parked
// wait keeps its executor busy (so io_context::run does not return under it)
// and honours per-operation cancellation: a cancelled wait leaves the list
// and completes with operation_aborted.
//
// A wait completes on its handler's associated executor. A handler without
// one (a plain callback, or an operation of a parallel group started with
// asio::deferred) completes on asio's system executor, on a thread of its own:
// bind the task's executor to such a handler.
#pragma once

#include "common/asio.hpp"

#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace vexa::detail {

class WaiterList : public std::enable_shared_from_this<WaiterList> {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  // Parks `handler` unless `ready()` (called under the list's lock) says the
  // wait is already over, in which case the handler completes at once with
  // success. `ready` may change the owner's state (take a semaphore slot).
  template <typename CompletionHandler, typename Ready>
  void park(CompletionHandler completion, Ready&& ready) {
    asio::any_io_executor executor =
        asio::prefer(asio::get_associated_executor(completion, asio::system_executor()),
                     asio::execution::outstanding_work.tracked);
    Handler handler(std::move(completion));
    // The type-erased handler has installed its own forwarder in the
    // completion's cancellation slot and exposes the slot it forwards to;
    // arm that one. Assigning to the completion's slot would destroy the
    // forwarder the handler still points to.
    auto slot = handler.get_cancellation_slot();
    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      complete(Entry{0, std::move(handler), std::move(executor)}, {});
      return;
    }
    const uint64_t id = ++lastId_;
    // The slot is armed before the entry becomes visible to wakers, so a
    // completion can never clear a slot that is still being assigned.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(id);
      });
    }
    entries_.push_back(Entry{id, std::move(handler), std::move(executor)});
  }

  // Wakes the oldest parked wait with success and returns true; when none is
  // parked, runs `onNone` under the lock instead (keep a released slot) and
  // returns false.
  template <typename OnNone>
  bool wakeOne(OnNone&& onNone) {
    std::unique_lock lock(mutex_);
    if (entries_.empty()) {
      onNone();
      return false;
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    lock.unlock();
    complete(std::move(entry), {});
    return true;
  }

  // Wakes every parked wait with success.
  void wakeAll();

  // Runs `f` under the list's lock (to change the owner's state together
  // with the decision to park or wake).
  template <typename F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 private:
  struct Entry {
    uint64_t id;
    Handler handler;
    asio::any_io_executor executor;
  };

  void cancel(uint64_t id);
  static void complete(Entry entry, error_code ec);

  std::mutex mutex_;
  std::list<Entry> entries_;
  uint64_t lastId_ = 0;
};

}  // namespace vexa::detail
