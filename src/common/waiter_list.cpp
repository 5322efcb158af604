#include "common/waiter_list.hpp"

namespace vexa::detail {

void WaiterList::wakeAll() {
  std::list<Entry> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(entries_);
  }
  for (auto& entry : woken) complete(std::move(entry), {});
}

void WaiterList::cancel(uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      Entry entry = std::move(*it);
      entries_.erase(it);
      lock.unlock();
      complete(std::move(entry), asio::error::operation_aborted);
      return;
    }
  }
}

void WaiterList::complete(Entry entry, error_code ec) {
  // Always through the waiter's own executor, never inline: the waker may
  // hold locks or run on another thread. The cancellation slot is cleared
  // there too, on the thread that owns it.
  auto executor = entry.executor;
  asio::post(executor, [handler = std::move(entry.handler), ec]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

}  // namespace vexa::detail
