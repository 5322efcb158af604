#include "load_driver.hpp"
#include "proc_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

namespace vexa::load {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

error_code protocolError() {
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

void closeWithReset(tcp::socket& s) {
  error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// The CONNECT request up to, not including, the port: version, command,
// reserved byte, address type and address.
std::vector<unsigned char> connectPrefix(const std::string& host) {
  std::vector<unsigned char> req{5, 1, 0};
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req.push_back(1);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && addr.is_v6()) {
    req.push_back(4);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.empty() || host.size() > 255) {
      throw std::invalid_argument("a target name must be 1 to 255 bytes long");
    }
    req.push_back(3);
    req.push_back(static_cast<unsigned char>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  return req;
}

void sleepFor(Clock::duration d) { std::this_thread::sleep_for(d); }

}  // namespace

struct Driver::Conn {
  Driver& driver;
  tcp::socket s;
  explicit Conn(Driver& d) : driver(d), s(d.io_) { driver.open_.insert(&s); }
  ~Conn() { driver.open_.erase(&s); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

Driver::Driver(DriverOptions options, Targets& targets)
    : options_(std::move(options)),
      targets_(targets),
      requestPrefix_(connectPrefix(options_.route.targetHost)),
      work_(io_.get_executor()),
      upData_(options_.chunkBytes, 'u') {
  thread_ = std::thread([this] { io_.run(); });
}

Driver::~Driver() {
  stop_ = true;
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    for (auto* s : open_) {
      error_code ec;
      s->close(ec);
    }
    idle_.clear();
    closed.set_value();
  });
  closed.get_future().wait_for(10s);
  work_.reset();
  // Detached pumps end once their sockets are closed; bound the wait anyway.
  for (int i = 0; i < 1000 && pumps_.load() > 0; ++i) sleepFor(10ms);
  io_.stop();
  thread_.join();
}

template <typename T>
std::vector<T> Driver::runAll(std::vector<awaitable<T>> work, std::chrono::milliseconds bound,
                              const char* what) {
  stop_ = false;
  std::vector<std::future<T>> futures;
  for (auto& w : work) futures.push_back(asio::co_spawn(io_, std::move(w), asio::use_future));
  auto deadline = Clock::now() + bound;
  bool late = false;
  for (auto& f : futures) {
    if (!late && f.wait_until(deadline) != std::future_status::ready) {
      fmt::print(stderr, "{}: not done within {} ms, closing its connections\n", what,
                 bound.count());
      closeAll();
      late = true;
    }
    if (late && f.wait_for(10s) != std::future_status::ready) {
      fmt::print(stderr, "{}: still not done 10 s after closing its connections\n", what);
      std::fflush(nullptr);
      std::_Exit(3);
    }
  }
  std::vector<T> results;
  for (auto& f : futures) results.push_back(f.get());
  return results;
}

void Driver::closeAll() {
  stop_ = true;
  asio::post(io_, [this] {
    for (auto* s : open_) {
      error_code ec;
      s->close(ec);
    }
  });
}

awaitable<error_code> Driver::dial(tcp::socket& s, uint16_t port, std::string* why) {
  const Route& route = options_.route;
  tcp::endpoint first = route.raw ? tcp::endpoint(asio::ip::address_v4::loopback(), port)
                                  : route.socks;
  auto [ec] = co_await s.async_connect(first, useTuple);
  if (ec) {
    *why = "connect: " + ec.message();
    co_return ec;
  }
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  if (route.raw) co_return error_code{};

  static constexpr unsigned char greeting[] = {5, 1, 0};
  unsigned char reply[262];
  std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(greeting), useTuple);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(reply, 2), useTuple);
  if (ec) {
    *why = "greeting: " + ec.message();
    co_return ec;
  }
  if (reply[0] != 5 || reply[1] != 0) {
    *why = fmt::format("greeting: server chose version {} method {}", reply[0], reply[1]);
    co_return protocolError();
  }

  unsigned char request[4 + 256 + 2];
  size_t length = requestPrefix_.size();
  std::copy(requestPrefix_.begin(), requestPrefix_.end(), request);
  request[length++] = static_cast<unsigned char>(port >> 8);
  request[length++] = static_cast<unsigned char>(port & 0xff);
  std::tie(ec, std::ignore) =
      co_await asio::async_write(s, asio::buffer(request, length), useTuple);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(reply, 5), useTuple);
  if (ec) {
    *why = "CONNECT: " + ec.message();
    co_return ec;
  }
  if (reply[0] != 5 || reply[1] != 0) {
    *why = fmt::format("CONNECT: server replied version {} code {}", reply[0], reply[1]);
    co_return protocolError();
  }
  // The bound address: 4 or 16 bytes, or a name whose length is reply[4];
  // then the port. One byte of it is already read.
  size_t rest = 0;
  switch (reply[3]) {
    case 1: rest = 4 + 2 - 1; break;
    case 4: rest = 16 + 2 - 1; break;
    case 3: rest = reply[4] + 2u; break;
    default:
      *why = fmt::format("CONNECT: reply with address type {}", reply[3]);
      co_return protocolError();
  }
  std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(reply, rest), useTuple);
  if (ec) *why = "CONNECT reply: " + ec.message();
  co_return ec;
}

awaitable<error_code> Driver::echoByte(tcp::socket& s, std::string* why) {
  unsigned char out = 'e', in = 0;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(&out, 1), useTuple);
  if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(&in, 1), useTuple);
  if (ec) {
    *why = "echo: " + ec.message();
    co_return ec;
  }
  if (in != out) {
    *why = "echo: a different byte came back";
    co_return protocolError();
  }
  co_return error_code{};
}

// ---- bulk ----------------------------------------------------------------

awaitable<std::string> Driver::openStreams(bool upload, int streams) {
  std::vector<std::unique_ptr<Conn>> conns;
  std::string why;
  for (int i = 0; i < streams && !stop_; ++i) {
    auto c = std::make_unique<Conn>(*this);
    auto port = upload ? targets_.sinkPort() : targets_.sourcePort();
    if (co_await dial(c->s, port, &why)) co_return why;
    conns.push_back(std::move(c));
  }
  if (stop_) co_return std::string("stopped");
  for (auto& c : conns) {
    ++pumps_;
    asio::co_spawn(io_, upload ? pumpUp(std::move(c)) : pumpDown(std::move(c)), asio::detached);
  }
  co_return std::string();
}

awaitable<void> Driver::pumpUp(std::unique_ptr<Conn> c) {
  while (!stop_) {
    auto [ec, n] = co_await c->s.async_write_some(asio::buffer(upData_), useTuple);
    if (ec) break;
  }
  closeWithReset(c->s);
  --pumps_;
}

awaitable<void> Driver::pumpDown(std::unique_ptr<Conn> c) {
  std::vector<char> buf(options_.chunkBytes);
  while (!stop_) {
    auto [ec, n] = co_await c->s.async_read_some(asio::buffer(buf), useTuple);
    if (ec) break;
    downBytes_.fetch_add(n, std::memory_order_relaxed);
  }
  closeWithReset(c->s);
  --pumps_;
}

BulkResult Driver::bulk(bool upload, int streams, std::chrono::milliseconds window,
                        uint64_t byteCap) {
  BulkResult r;
  std::vector<awaitable<std::string>> open;
  open.push_back(openStreams(upload, streams));
  r.error = runAll(std::move(open), 30s, "opening the bulk streams").front();
  if (!r.error.empty()) return r;

  auto counted = [&] { return upload ? targets_.sinkBytes() : downBytes_.load(); };
  auto cpu = [&]() -> std::optional<double> {
    if (options_.serverPid == 0) return std::nullopt;
    return treeCpuSeconds(options_.serverPid);
  };
  sleepFor(options_.warmup);
  auto b0 = counted();
  auto c0 = cpu();
  auto t0 = Clock::now();
  auto end = t0 + window;
  for (auto now = t0; now < end; now = Clock::now()) {
    if (byteCap != 0 && counted() - b0 >= byteCap) break;
    if (pumps_.load() < streams) break;  // a stream ended: no use going on
    sleepFor(std::min<Clock::duration>(end - now, 10ms));
  }
  auto t1 = Clock::now();
  auto b1 = counted();
  auto c1 = cpu();
  r.streamsLost = streams - pumps_.load();

  closeAll();
  for (int i = 0; i < 1000 && pumps_.load() > 0; ++i) sleepFor(10ms);
  if (pumps_.load() > 0) r.error = "streams did not end after closing them";

  r.bytes = b1 - b0;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  if (r.seconds > 0) r.megabytesPerSecond = static_cast<double>(r.bytes) / r.seconds / 1e6;
  if (c0 && c1 && r.bytes > 0) {
    r.serverCpuSecondsPerGigabyte = (*c1 - *c0) / (static_cast<double>(r.bytes) / 1e9);
  }
  if (r.streamsLost > 0 && r.error.empty()) {
    r.error = fmt::format("{} of {} streams ended before the window closed", r.streamsLost,
                          streams);
  }
  return r;
}

// ---- latency and connections per second -----------------------------------

awaitable<LatencyResult> Driver::latencyLoop(int count, Clock::time_point until) {
  LatencyResult r;
  r.micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count && !stop_ && Clock::now() < until; ++i) {
    Conn c(*this);
    std::string why;
    auto start = Clock::now();
    auto ec = co_await dial(c.s, targets_.echoPort(), &why);
    if (!ec) ec = co_await echoByte(c.s, &why);
    auto done = Clock::now();
    if (ec) {
      if (r.failures++ == 0) r.firstError = why;
      continue;
    }
    r.micros.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    closeWithReset(c.s);
  }
  co_return r;
}

LatencyResult Driver::latency(int count, std::chrono::milliseconds bound) {
  std::vector<awaitable<LatencyResult>> work;
  work.push_back(latencyLoop(count, Clock::now() + bound));
  return std::move(runAll(std::move(work), bound + 5s, "latency").front());
}

awaitable<CpsResult> Driver::cpsLoop(Clock::time_point until) {
  CpsResult r;
  asio::steady_timer pause(io_);
  while (!stop_ && Clock::now() < until) {
    Conn c(*this);
    std::string why;
    auto ec = co_await dial(c.s, targets_.echoPort(), &why);
    if (!ec) ec = co_await echoByte(c.s, &why);
    if (ec) {
      if (r.failures++ == 0) r.firstError = why;
      // A server that refuses at once would make this a busy loop.
      pause.expires_after(1ms);
      co_await pause.async_wait(useTuple);
      continue;
    }
    ++r.completed;
    closeWithReset(c.s);
  }
  co_return r;
}

CpsResult Driver::connectionsPerSecond(int clients, std::chrono::milliseconds window) {
  auto start = Clock::now();
  std::vector<awaitable<CpsResult>> work;
  for (int i = 0; i < clients; ++i) work.push_back(cpsLoop(start + window));
  auto parts = runAll(std::move(work), window + 10s, "connections per second");
  CpsResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : parts) {
    r.completed += p.completed;
    r.failures += p.failures;
    if (r.firstError.empty()) r.firstError = p.firstError;
  }
  return r;
}

// ---- memory per idle relay --------------------------------------------------

awaitable<IdleResult> Driver::openIdle(int tunnels, std::shared_ptr<int> next) {
  IdleResult r;
  while (!stop_ && (*next)++ < tunnels) {
    auto c = std::make_unique<Conn>(*this);
    std::string why;
    auto ec = co_await dial(c->s, targets_.echoPort(), &why);
    if (!ec) ec = co_await echoByte(c->s, &why);
    if (ec) {
      if (r.failures++ == 0) r.firstError = why;
      continue;
    }
    ++r.opened;
    idle_.push_back(std::move(c));
  }
  co_return r;
}

awaitable<int> Driver::closeIdle() {
  int n = static_cast<int>(idle_.size());
  for (auto& c : idle_) closeWithReset(c->s);
  idle_.clear();
  co_return n;
}

awaitable<int> Driver::countIdle() { co_return static_cast<int>(idle_.size()); }

int Driver::idleHeld() {
  std::vector<awaitable<int>> count;
  count.push_back(countIdle());
  return runAll(std::move(count), 10s, "counting idle tunnels").front();
}

IdleResult Driver::holdIdle(int tunnels, int parallel) {
  IdleResult r;
  auto next = std::make_shared<int>(idleHeld());
  std::vector<awaitable<IdleResult>> work;
  for (int i = 0; i < parallel; ++i) work.push_back(openIdle(tunnels, next));
  auto parts = runAll(std::move(work), 60s, "opening idle tunnels");
  for (auto& p : parts) {
    r.opened += p.opened;
    r.failures += p.failures;
    if (r.firstError.empty()) r.firstError = p.firstError;
  }
  return r;
}

int Driver::releaseIdle() {
  std::vector<awaitable<int>> close;
  close.push_back(closeIdle());
  return runAll(std::move(close), 10s, "closing idle tunnels").front();
}

}  // namespace vexa::load
