/*
 * Drives more SOCKS5 clients than the server has slots and counts how each one ends. A fixed pool
 * of opener coroutines connects the clients in turn and hands each to its own slot-waiting
 * coroutine, which records it as served, rejected or anomalous. Coroutines run on the io thread;
 * the caller's thread steers them by posting work there and polling atomic counters. The io
 * context must therefore be running during every phase and still when the object is destroyed.
 */
#include "overflow.hpp"

#include "socks_client.hpp"

#include <future>
#include <thread>

namespace vexa::stress {
namespace {

using namespace std::chrono_literals;

// Runs `f` on the io thread and waits for it.
template <typename F>
void onIoThread(asio::io_context& io, F f) {
  // The lambda may capture by reference because this frame outlives it. Calling this from the io
  // thread itself would deadlock.
  std::promise<void> done;
  asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Polls `ready` until it holds or `deadline` passes.
template <typename Ready>
bool waitUntil(std::chrono::steady_clock::time_point deadline, Ready ready) {
  // The condition is tested before the deadline, so a state already reached counts even when the
  // deadline has passed.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

Overflow::Overflow(asio::io_context& io, OverflowOptions options)
    : io_(io), options_(std::move(options)) {
  clients_.reserve(static_cast<size_t>(options_.clients));
  // Each client has its own allocation, so the references and pointers kept by coroutines and
  // `held_` stay valid.
  for (int i = 0; i < options_.clients; ++i) clients_.push_back(std::make_unique<Client>(io_));
}

Overflow::~Overflow() { releaseAll(); }

void Overflow::anomaly(const std::string& why) {
  // The atomic post-increment picks one caller, so only the first reason is stored.
  if (anomalies_++ == 0) {
    std::lock_guard lock(mutex_);
    firstAnomaly_ = why;
  }
}

int Overflow::resolved() const {
  return servedAtPeak_ + servedAfterRelease_ + rejected_ + anomalies_;
}

awaitable<void> Overflow::opener() {
  while (!stopping_ && next_ < options_.clients) {
    // The index advances before the first suspension, so no two openers take the same client.
    Client& c = *clients_[static_cast<size_t>(next_++)];
    auto [ec] = co_await c.socket.async_connect(options_.socks, useTuple);
    // The server's slot wait starts at its accept, after this moment.
    c.connected = Clock::now();
    std::string why;
    if (!ec) ec = co_await sendGreeting(c.socket, &why);
    if (ec) {
      ++openFailures_;
      if (why.empty()) why = "connect: " + ec.message();
      std::lock_guard lock(mutex_);
      if (firstOpenFailure_.empty()) firstOpenFailure_ = why;
      continue;
    }
    lastConnectNs_ = c.connected.time_since_epoch().count();
    ++opened_;
    // Counted before the spawn, while this opener still counts too, so `live_` can't touch zero in
    // between.
    ++live_;
    asio::co_spawn(io_, awaitSlot(c), asio::detached);
  }
  --live_;
}

awaitable<void> Overflow::awaitSlot(Client& c) {
  std::string why;
  size_t received = 0;
  auto ec = co_await readMethod(c.socket, &received, &why);
  // A close after a partial answer fails this test and ends as an anomaly.
  if (ec && received == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset)) {
    // Closed by the server with nothing written: the slot wait ran out.
    ++rejected_;
    if (ec == asio::error::connection_reset) ++rejectedByReset_;
    double seconds = std::chrono::duration<double>(Clock::now() - c.connected).count();
    {
      std::lock_guard lock(mutex_);
      rejectSeconds_.push_back(seconds);
    }
    error_code ignored;
    c.socket.close(ignored);
    --live_;
    co_return;
  }
  if (!ec) ec = co_await request(c.socket, 1, options_.echo, nullptr, &why);
  if (!ec) ec = co_await echoByte(c.socket, &why);
  if (ec) {
    if (!c.released) anomaly(why);  // not when the phase closed it
    --live_;
    co_return;
  }
  (releaseStarted_ ? servedAfterRelease_ : servedAtPeak_)++;
  held_.push_back(&c);
  // Hold the relay: nothing more is sent, so the read ends only when either
  // side closes the connection.
  unsigned char byte;
  co_await asio::async_read(c.socket, asio::buffer(&byte, 1), useTuple);
  if (!c.released) ++heldClosedEarly_;
  --live_;
}

bool Overflow::openUntilPeak(std::chrono::seconds bound) {
  firstConnect_ = Clock::now();
  onIoThread(io_, [&] {
    for (int i = 0; i < options_.openers; ++i) {
      ++live_;
      asio::co_spawn(io_, opener(), asio::detached);
    }
  });
  return waitUntil(firstConnect_ + bound, [&] {
    // Failed opens count towards the total, so they don't stall the wait by themselves.
    return opened_ + openFailures_ == options_.clients && servedAtPeak_ >= options_.slots;
  });
}

double Overflow::releaseAndWaitForServed(int count, std::chrono::seconds bound) {
  auto start = Clock::now();
  onIoThread(io_, [&] {
    releaseStarted_ = true;
    for (int i = 0; i < count && i < static_cast<int>(held_.size()); ++i) {
      // Marked before the close, so the ending read isn't counted as closed early.
      held_[static_cast<size_t>(i)]->released = true;
      closeWithReset(held_[static_cast<size_t>(i)]->socket);
    }
  });
  if (!waitUntil(start + bound, [&] { return servedAfterRelease_ >= count; })) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Overflow::waitForWaiters(std::chrono::seconds bound) {
  // The atomic holds raw clock ticks, so the time point is restored exactly.
  auto last = Clock::time_point(Clock::duration(lastConnectNs_.load()));
  waitUntil(last + bound, [&] { return resolved() >= opened_; });
}

void Overflow::releaseAll() {
  onIoThread(io_, [&] {
    // Keeps openers from taking further clients after this sweep.
    stopping_ = true;
    for (auto& c : clients_) {
      c->released = true;
      closeWithReset(c->socket);
    }
  });
  waitUntil(Clock::now() + 10s, [&] { return live_ == 0; });
}

OverflowResult Overflow::result() {
  OverflowResult r;
  r.opened = opened_;
  r.openFailures = openFailures_;
  r.openSeconds = std::chrono::duration<double>(
                      Clock::time_point(Clock::duration(lastConnectNs_.load())) - firstConnect_)
                      .count();
  r.servedAtPeak = servedAtPeak_;
  r.servedAfterRelease = servedAfterRelease_;
  r.rejected = rejected_;
  r.rejectedByReset = rejectedByReset_;
  r.anomalies = anomalies_;
  r.heldClosedEarly = heldClosedEarly_;
  // Clients cut off by `releaseAll` while waiting match no outcome: 5000 opened with 500 + 100
  // served and 4390 rejected leaves 10.
  r.unresolved = r.opened - resolved();
  std::lock_guard lock(mutex_);
  r.rejectSeconds = rejectSeconds_;
  r.firstAnomaly = firstAnomaly_;
  r.firstOpenFailure = firstOpenFailure_;
  return r;
}

}  // namespace vexa::stress
