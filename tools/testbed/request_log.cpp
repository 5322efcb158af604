/*
 * Turns each logged request into one line of JSON and keeps the requests in a vector behind a
 * mutex shared by writers, readers and waiters. Adding one wakes the threads blocked in
 * waitForSize, while readers get a copy that later additions or a clear leave untouched.
 */
#include "testbed/request_log.hpp"

#include <boost/json.hpp>

namespace vexa::testbed {
namespace {

namespace bj = boost::json;

// A header sent empty gives "", one not sent gives null, so the printed line tells the two apart.
bj::value orNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::string(*text);
}

}  // namespace

std::string logLine(const LoggedRequest& r) {
  // Members in a fixed order, so that people can read the lines too.
  bj::object o;
  o["service"] = r.service;
  o["method"] = r.method;
  o["target"] = r.target;
  if (r.service == "proxy") {
    o["transport"] = r.transport;
    o["request_line"] = r.requestLine;
    o["host"] = orNull(r.host);
    o["cookie"] = orNull(r.cookie);
    o["user_agent"] = orNull(r.userAgent);
    o["user_key"] = orNull(r.userKey);
    o["raw"] = r.raw;
    return "request " + bj::serialize(o);
  }
  if (r.service == "web") {
    o["host"] = orNull(r.host);
    o["via_proxy"] = r.viaProxy;
    return "request " + bj::serialize(o);
  }
  o["api_key"] = orNull(r.apiKey);
  o["content_type"] = orNull(r.contentType);
  o["accept"] = orNull(r.accept);
  o["body"] = r.body;
  return "request " + bj::serialize(o);
}

void RequestLog::add(LoggedRequest request) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(request));
  }
  // Waiters may want different counts, so all are woken, after the unlock so that they can take
  // the mutex.
  changed_.notify_all();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t RequestLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool RequestLog::waitForSize(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping too, so a count already reached returns at once.
  return changed_.wait_for(lock, bound, [&] { return entries_.size() >= count; });
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace vexa::testbed
