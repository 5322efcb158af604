#include "netutil/curl_https_client.hpp"

#include "netutil/http_status.hpp"
#include "platform/broken_pipe.hpp"
#include "platform/trust_store.hpp"
#include "tls/pki/system_trust.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vexa::netutil {
namespace {

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int value) const override {
    return curl_easy_strerror(static_cast<CURLcode>(value));
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    if (value == CURLE_OPERATION_TIMEDOUT) return std::errc::timed_out;
    return {value, *this};
  }
};

// A verified certificate the system distrusts fails the chain.
int refuseDistrusted(int verified, X509_STORE_CTX* context) {
  if (verified != 1) return verified;
  if (tls::systemDistrusted()->contains(X509_STORE_CTX_get_current_cert(context))) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// libcurl's TLS context (OpenSSL's) verifying as the TLS engine does where
// the system's store is not OpenSSL's files: the roots of the system's
// store less the distrusted ones, and no chain through a distrusted
// certificate. Called for each new connection, on the client's thread.
// libcurl sets flags of its own on the store it is given (and keeps it for
// later connections), so it gets a store of its own, not the engine's.
CURLcode trustTheSystem(CURL*, void* sslContext, void*) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  static X509_STORE* const store = tls::newSystemTrustStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(context, store);
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), refuseDistrusted);
  return CURLE_OK;
}

// libcurl's global state is set up once per process, before the first
// handle; it is never torn down (the client lives as long as the process).
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Waits at most this long in curl_multi_poll when libcurl has nothing
// sooner to do; a wakeup ends the wait at once.
constexpr int kPollMillis = 1000;
constexpr long kMaxRedirects = 10;

Error shutdownError() {
  return Error("HTTPS client is shutting down", error_code(asio::error::operation_aborted));
}

Error cancelledError() { return Error::fromCode(error_code(asio::error::operation_aborted)); }

Error bodyTooLargeError() {
  return Error("response body too large", std::make_error_code(std::errc::message_size));
}

// The completion of one request, whatever the handler type: posts the result
// to the handler's executor, keeping that executor busy until then.
class Completion {
 public:
  virtual ~Completion() = default;
  // Called once, from any thread.
  virtual void complete(Result<HttpResponse> result) = 0;
};

template <typename Handler>
class HandlerCompletion final : public Completion {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

  HandlerCompletion(Handler handler, const asio::any_io_executor& fallback)
      : work_(asio::get_associated_executor(handler, fallback)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        handler_(std::move(handler)) {}

  asio::cancellation_slot slot() const { return slot_; }

  void complete(Result<HttpResponse> result) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), slot = slot_,
                          result = std::move(result)]() mutable {
      // Cleared on the handler's own executor, where cancellation is emitted.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<Executor> work_;
  asio::cancellation_slot slot_;
  Handler handler_;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request while libcurl works on it. Owned by the transfer thread once
// queued; libcurl's callbacks point into it, so it never moves.
struct Transfer {
  uint64_t id = 0;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  HttpRequest request;
  std::string body;
  std::string reason;  // of the last status line received
  bool bodyTooLarge = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> completion;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer.body.size() + n > kMaxResponseBody) {
    transfer.bodyTooLarge = true;
    return 0;  // anything but n aborts the transfer
  }
  transfer.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // Each response (a redirect, a proxy's CONNECT answer, the final one)
  // starts with its status line; the last one counts.
  if (line.starts_with("HTTP/")) transfer.reason = std::string(reasonFromStatusLine(line));
  return n;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

Error curlError(CURLcode code, const char* details) {
  const std::error_code ec(static_cast<int>(code), curlCategory());
  if (details != nullptr && details[0] != '\0') {
    std::string_view text(details);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return Error(fmt::format("{}: {}", curl_easy_strerror(code), text), ec);
  }
  return Error(curl_easy_strerror(code), ec);
}

// Sets up the easy handle of `t` for its request. Fails only when libcurl
// refuses an option (out of memory, a feature it was built without).
Result<void> prepare(Transfer& t, const CurlHttpsClientOptions& options) {
  t.easy.reset(curl_easy_init());
  if (!t.easy) return Error("curl_easy_init failed");
  CURL* e = t.easy.get();
  const HttpRequest& r = t.request;

  for (const auto& [name, value] : r.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line =
        value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    curl_slist* next = curl_slist_append(t.headers.get(), line.c_str());
    if (next == nullptr) return Error("curl_slist_append failed");
    t.headers.release();
    t.headers.reset(next);
  }
  auto appendHeader = [&t](const char* line) -> Result<void> {
    curl_slist* next = curl_slist_append(t.headers.get(), line);
    if (next == nullptr) return Error("curl_slist_append failed");
    t.headers.release();
    t.headers.reset(next);
    return {};
  };
  const bool sendsBody = !r.body.empty() || r.method == "POST" || r.method == "PUT";
  if (sendsBody) {
    // libcurl would add a form Content-Type and, for large bodies,
    // "Expect: 100-continue"; neither is ours to send.
    if (!hasHeader(r, "Content-Type")) {
      if (auto ok = appendHeader("Content-Type:"); !ok) return ok;
    }
    if (!hasHeader(r, "Expect")) {
      if (auto ok = appendHeader("Expect:"); !ok) return ok;
    }
  }

  CURLcode rc = CURLE_OK;
  auto set = [&rc, e](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect never leaves TLS: the request's headers, the API token among
  // them, would follow it in the clear.
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    set(CURLOPT_POSTFIELDS, r.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (t.headers) set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Wait for a connection that may multiplex rather than open another.
  set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.caDir.empty()) set(CURLOPT_CAPATH, options.caDir.c_str());
  if (options.caFile.empty() && options.caDir.empty() && platform::systemTrustStoreIsNative()) {
    // libcurl's own reading of the Windows store (CURLSSLOPT_NATIVE_CA)
    // knows nothing of the "Disallowed" stores; the engine's trust does.
    set(CURLOPT_SSL_CTX_FUNCTION, &trustTheSystem);
  }
  if (r.timeLimit > std::chrono::milliseconds::zero()) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeLimit.count()));
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  if (rc != CURLE_OK) return curlError(rc, nullptr);
  return {};
}

// The result of a transfer that libcurl finished with `code`.
Result<HttpResponse> outcome(Transfer& t, CURLcode code) {
  if (t.bodyTooLarge) return bodyTooLargeError();
  if (code != CURLE_OK) return curlError(code, t.errorBuffer);
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.statusText = statusText(response.status, t.reason);
  response.body = std::move(t.body);
  return response;
}

}  // namespace

const std::error_category& curlCategory() {
  static const CurlCategory category;
  return category;
}

CurlHttpsClientOptions CurlHttpsClientOptions::fromEnvironment() {
  CurlHttpsClientOptions options;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) options.caFile = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) options.caDir = dir;
  return options;
}

struct CurlHttpsClient::Impl {
  explicit Impl(CurlHttpsClientOptions o) : options(std::move(o)) {
    initCurlOnce();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.maxCachedConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  ~Impl() {
    // The thread has ended and every transfer was removed.
    curl_multi_cleanup(multi);
  }

  void start() {
    worker = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (worker.joinable()) worker.join();
  }

  // From any thread: queue a prepared transfer for the thread to add.
  void enqueue(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        incoming.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->completion->complete(shutdownError());
      return;
    }
    curl_multi_wakeup(multi);
  }

  // From any thread: ask the thread to drop transfer `id` if it still runs.
  void cancel(uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void finish(std::unique_ptr<Transfer> t, Result<HttpResponse> result) {
    auto completion = std::move(t->completion);
    t.reset();  // the easy handle goes before the handler runs
    completion->complete(std::move(result));
  }

  // The transfer thread.
  void run() {
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone; a write to a
    // connection the server closed must fail with EPIPE on this thread,
    // not end the process.
    platform::blockBrokenPipeSignalOnThisThread();

    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<uint64_t> drops;
      bool stopNow = false;
      {
        std::lock_guard lock(mutex);
        added.swap(incoming);
        drops.swap(cancelled);
        stopNow = stopping;
      }
      if (stopNow) {
        for (auto& t : added) finish(std::move(t), shutdownError());
        break;
      }
      for (auto& t : added) {
        if (const CURLMcode mc = curl_multi_add_handle(multi, t->easy.get()); mc != CURLM_OK) {
          finish(std::move(t), Error(curl_multi_strerror(mc)));
          continue;
        }
        const uint64_t id = t->id;
        active.emplace(id, std::move(t));
      }
      for (const uint64_t id : drops) {
        const auto it = active.find(id);
        if (it == active.end()) continue;  // already finished
        auto t = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi, t->easy.get());
        finish(std::move(t), cancelledError());
      }

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message is gone once the handle is removed: copy it first.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        void* privateData = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
        const uint64_t id = static_cast<Transfer*>(privateData)->id;
        auto it = active.find(id);
        if (it == active.end()) continue;  // cannot happen: every added handle is active
        auto t = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi, easy);
        auto result = outcome(*t, code);
        finish(std::move(t), std::move(result));
      }
      curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    }
    for (auto& [id, t] : active) {
      curl_multi_remove_handle(multi, t->easy.get());
      finish(std::move(t), shutdownError());
    }
    active.clear();
  }

  CurlHttpsClientOptions options;
  CURLM* multi = nullptr;
  std::thread worker;
  std::atomic<uint64_t> nextId{1};

  std::mutex mutex;  // guards the three below
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancelled;
  bool stopping = false;

  // The transfer thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active;
};

CurlHttpsClient::CurlHttpsClient(CurlHttpsClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

CurlHttpsClient::~CurlHttpsClient() { impl_->stop(); }

namespace {

// Starts one request: prepares the transfer on the calling thread and queues
// it for the transfer thread. A named type rather than a lambda in the
// co_await expression: GCC 12 may destroy the captures of such a temporary
// twice.
struct SendInitiation {
  std::shared_ptr<CurlHttpsClient::Impl> impl;
  asio::any_io_executor fallback;

  template <typename Handler>
  void operator()(Handler handler, HttpRequest request) const {
    auto completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler), fallback);
    auto slot = completion->slot();

    auto transfer = std::make_unique<Transfer>();
    transfer->id = impl->nextId.fetch_add(1);
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    if (auto ready = prepare(*transfer, impl->options); !ready) {
      transfer->completion->complete(ready.error());
      return;
    }
    // The slot is set before the transfer is queued: once queued, its
    // completion may already be on its way to clear the slot.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<CurlHttpsClient::Impl>(impl),
                   id = transfer->id](asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->cancel(id);
      });
    }
    impl->enqueue(std::move(transfer));
  }
};

}  // namespace

awaitable<Result<HttpResponse>> CurlHttpsClient::send(HttpRequest request) {
  // Two statements: GCC 12 mishandles a co_await inside an aggregate
  // initialiser (a member built before the suspension is destroyed twice).
  asio::any_io_executor fallback = co_await asio::this_coro::executor;
  const SendInitiation initiation{impl_, std::move(fallback)};
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      initiation, asio::use_awaitable, std::move(request));
  co_return co_await std::move(operation);
}

}  // namespace vexa::netutil
