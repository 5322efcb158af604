// A map of live UDP sessions, safe for concurrent use, that also brings
// together the tasks creating a session for one key: the first becomes the
// creator and dials; the others wait for its outcome and share it, so one
// flow never gets two sessions, and a failed dial is not repeated by every
// datagram that was waiting for it.
#pragma once

#include "common/error.hpp"
#include "common/one_shot_signal.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::udprelay {

template <typename Session>
class SessionMap {
 public:
  using Pointer = std::shared_ptr<Session>;

  // The outcome of one creation, shared by its waiters.
  struct Creation {
    OneShotSignal done;
    std::optional<Result<Pointer>> outcome;  // set before `done` is closed
  };

  Pointer find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Either the session under `key`, or the creation under way for it, or
  // (neither) a new creation that the caller now owns and must finish.
  struct Claim {
    Pointer existing;
    std::shared_ptr<Creation> waitFor;  // someone else creates
    std::shared_ptr<Creation> owned;    // the caller creates
  };
  Claim claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return {it->second, nullptr, nullptr};
    if (auto it = creating_.find(key); it != creating_.end()) return {nullptr, it->second, nullptr};
    auto creation = std::make_shared<Creation>();
    creating_.emplace(key, creation);
    return {nullptr, nullptr, creation};
  }

  // Ends the caller's creation: a session is stored under `key` (replacing
  // any entry), and the waiters learn the outcome.
  void finish(const std::string& key, const std::shared_ptr<Creation>& creation,
              Result<Pointer> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome) sessions_[key] = *outcome;
      if (auto it = creating_.find(key); it != creating_.end() && it->second == creation) {
        creating_.erase(it);
      }
      creation->outcome = std::move(outcome);
    }
    creation->done.close();
  }

  // Removes the entry only while it still holds `session`.
  bool eraseIf(const std::string& key, const Pointer& session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second != session) return false;
    sessions_.erase(it);
    return true;
  }

  std::vector<std::pair<std::string, Pointer>> snapshot() const {
    std::lock_guard lock(mutex_);
    return {sessions_.begin(), sessions_.end()};
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Pointer> sessions_;
  std::map<std::string, std::shared_ptr<Creation>> creating_;
};

}  // namespace vexa::udprelay
