/*
 * Runs the console dialogues against a scripted central server, with typed answers coming from a
 * pipe and both console output and log captured. A test fills the fake's queues, calls input() to
 * build the console and the dialogues, then calls a dialogue and checks its result, the texts and
 * the routing policy. input() has to come first, because dialogues_ is null until then. The
 * captured texts and the routing policy last for the whole test, across repeated input() calls.
 */
#include "app/dialogues.hpp"

#include "app/io_runtime.hpp"
#include "app/welcome_box.hpp"
#include "common/run_blocking.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <unistd.h>

namespace vexa::app {
namespace {

using central::TextList;

// Each scripted request takes the next result from its own queue, so the order of entries is the
// order of calls. Server info and heartbeat always fail, as the dialogues tested here do not
// depend on them.
class FakeCentral : public central::CentralApi {
 public:
  std::deque<Result<TextList>> cities;
  std::deque<Result<bool>> verdicts;
  std::deque<Result<TextList>> sites;
  std::vector<std::string> codes;

  awaitable<Result<TextList>> fetchCities() override { co_return take(cities); }
  awaitable<Result<central::ProxyServerInfo>> fetchServerInfo(std::string) override {
    co_return Error("unused");
  }
  awaitable<Result<void>> sendHeartbeat(std::string, const Logger&) override {
    co_return Error("unused");
  }
  awaitable<Result<bool>> verifyCode(std::string code) override {
    // Recorded before the verdict is taken, so a code counts as sent even when its request fails.
    codes.push_back(code);
    co_return take(verdicts);
  }
  awaitable<Result<TextList>> fetchAllowedSites() override { co_return take(sites); }

 private:
  template <typename T>
  static T take(std::deque<T>& q) {
    // A request nobody scripted becomes an ordinary error, which keeps an unexpected call from
    // reading an empty queue.
    if (q.empty()) return Error("nothing scripted");
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
};

// Dialogues over piped input, with the console output and the log captured.
class DialoguesTest : public ::testing::Test {
 protected:
  // The loader handed to the policy captures this and uses runtime_ and central_, so both are
  // declared before routing_. Likewise log_ comes before logger_, which needs its descriptor here.
  DialoguesTest()
      : logger_(true, log_.fd()),
        runtime_(1),
        routing_([this]() -> Result<TextList> {
          return runBlocking(runtime_.context().get_executor(), central_.fetchAllowedSites());
        }) {}

  // Puts a new console and new dialogues on a fresh pipe, so text left unread by an earlier table
  // row cannot answer the next one. The write end is closed at once: when the text runs out, a
  // read meets end of input instead of waiting.
  void input(const std::string& text) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    inputFd_ = fds[0];
    console_ = std::make_unique<ConsoleInput>(inputFd_);
    dialogues_ = std::make_unique<Dialogues>(logger_, *console_, out_.fd(), central_, routing_,
                                             runtime_.context().get_executor(),
                                             "https://t.me/channel", "www.vexaproxy.io");
  }
  ~DialoguesTest() override {
    if (inputFd_ >= 0) close(inputFd_);
  }

  test::CapturedLog log_;
  test::CapturedLog out_;
  Logger logger_;
  IoRuntime runtime_;
  FakeCentral central_;
  central::RoutingPolicy routing_;
  // Stays -1 until input() runs, which tells the destructor that there is nothing to close.
  int inputFd_ = -1;
  std::unique_ptr<ConsoleInput> console_;
  // Declared after the console, log, policy and runtime it is built from, so it is destroyed
  // before them.
  std::unique_ptr<Dialogues> dialogues_;
};

// A city's number is its place in the list plus one, which leaves 0 free for the automatic choice.
const char* const kCityMenu =
    "\nAvailable cities:\n"
    "1. Berlin\n"
    "2. Москва\n"
    "3. Oslo\n"
    "0. Автоматический выбор (наименее загруженный сервер)\n"
    "\nEnter city number (0 for auto): ";

TEST_F(DialoguesTest, CityMenuAnswers) {
  // The trimmed line must be one whole integer, with at most one sign. "+1" is 1 and gives Berlin,
  // and "-0" is 0 and gives auto. "-1" and "4" are numbers but fall outside 0 to 3, so they get
  // the range error, while "1.5", "+-1" and the twenty-digit value, too big for 64 bits, count as
  // no number.
  const struct {
    const char* line;
    const char* city;     // nullptr when an error is expected
    const char* error;
  } cases[] = {
      {"  2  \n", "Москва", nullptr}, {"+1\n", "Berlin", nullptr}, {"0\n", "auto", nullptr},
      {"-0\n", "auto", nullptr},      {"abc\n", nullptr, "invalid selection"},
      {"1.5\n", nullptr, "invalid selection"}, {"\n", nullptr, "invalid selection"},
      {"", nullptr, "invalid selection"},      {"+-1\n", nullptr, "invalid selection"},
      {"99999999999999999999\n", nullptr, "invalid selection"},
      {"4\n", nullptr, "number out of range"}, {"-1\n", nullptr, "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Set again for each row, because every choice consumes one list.
    central_.cities = {TextList(std::vector<std::string>{"Berlin", "Москва", "Oslo"})};
    input(c.line);
    auto city = dialogues_->chooseCityInteractively();
    if (c.city) {
      ASSERT_TRUE(city.ok()) << city.error().message();
      EXPECT_EQ(*city, c.city);
    } else {
      ASSERT_FALSE(city.ok());
      EXPECT_EQ(city.error().message(), c.error);
    }
  }
  EXPECT_NE(out_.text().find(kCityMenu), std::string::npos);
  EXPECT_TRUE(log_.contains("[INFO] Fetching available cities from central server...\n"));
}

TEST_F(DialoguesTest, CityListFailuresPrintNoMenu) {
  // Three ways to have no cities: a failed request, a default-made list and a list holding an
  // empty vector. The last two must give the same message.
  central_.cities = {Error("server returned 500 Internal Server Error"), TextList(),
                     TextList(std::vector<std::string>{})};
  input("1\n1\n1\n");
  EXPECT_EQ(dialogues_->chooseCityInteractively().error().message(),
            "failed to fetch cities: server returned 500 Internal Server Error");
  EXPECT_EQ(dialogues_->chooseCityInteractively().error().message(), "no cities available");
  EXPECT_EQ(dialogues_->chooseCityInteractively().error().message(), "no cities available");
  // The answers were waiting in the pipe, yet no prompt appeared: the list is checked before
  // anything is printed.
  EXPECT_EQ(out_.text(), "");
}

TEST_F(DialoguesTest, ErrorMenu) {
  // The whole trimmed line is compared, not its first character, so "12" is not taken for 1.
  // Whatever is not 1 or 2, end of input included, means Exit.
  const struct {
    const char* line;
    ErrorMenuAnswer answer;
  } cases[] = {
      {"1\n", ErrorMenuAnswer::Retry},  {" 2 \n", ErrorMenuAnswer::OtherCity},
      {"3\n", ErrorMenuAnswer::Exit},   {"12\n", ErrorMenuAnswer::Exit},
      {"x\n", ErrorMenuAnswer::Exit},   {"\n", ErrorMenuAnswer::Exit},
      {"", ErrorMenuAnswer::Exit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    input(c.line);
    EXPECT_EQ(dialogues_->showErrorMenu("Не удалось получить список городов",
                                        Error("invalid selection")),
              c.answer);
  }
  EXPECT_NE(out_.text().find("\n❌ Не удалось получить список городов: invalid selection\n"
                             "\nВыберите действие:\n"
                             "1. Повторить попытку\n"
                             "2. Выбрать другой город\n"
                             "3. Выйти\n"
                             "Введите номер (1-3): "),
            std::string::npos);
}

TEST_F(DialoguesTest, AccessCodeOutcomes) {
  // The first prompt gets an empty line and uses no verdict. "4321" then takes false, "bad" takes
  // the error and "good" takes true; the last prompt is empty again.
  central_.verdicts = {false, Error("Failed to connect"), true};
  input("\n 4321 \nbad\ngood\n\n");
  EXPECT_EQ(dialogues_->promptAccessCode(), AccessCodeOutcome::NoCode);
  EXPECT_TRUE(central_.codes.empty()) << "an empty code sends nothing";
  EXPECT_EQ(dialogues_->promptAccessCode(), AccessCodeOutcome::Rejected);
  EXPECT_EQ(dialogues_->promptAccessCode(), AccessCodeOutcome::Rejected);
  // Neither a refusal nor a failed request may switch the routing to proxy everything.
  EXPECT_FALSE(routing_.proxyAllTraffic());
  EXPECT_EQ(dialogues_->promptAccessCode(), AccessCodeOutcome::Accepted);
  EXPECT_TRUE(routing_.proxyAllTraffic());
  EXPECT_EQ(dialogues_->promptAccessCode(), AccessCodeOutcome::NoCode);
  EXPECT_TRUE(routing_.proxyAllTraffic()) << "an accepted code stays in force";
  EXPECT_EQ(central_.codes, (std::vector<std::string>{"4321", "bad", "good"}));

  // The retry message shows once on the console, after the refused "4321". The failed request for
  // "bad" has the same outcome but adds nothing here.
  EXPECT_EQ(out_.text(),
            "Enter (Press Enter): "
            "Enter (Press Enter): Непонятно какая цифра, попробуйте снова.\n"
            "Enter (Press Enter): "
            "Enter (Press Enter): "
            "Enter (Press Enter): ");
  const std::string log = log_.text();
  EXPECT_NE(log.find("[ERROR] Непонятно какая цифра, попробуйте снова.\n"), std::string::npos);
  EXPECT_EQ(log.find("Failed to connect"), std::string::npos) << "the cause is not shown";
  EXPECT_NE(log.find("[OK] Code accepted. All traffic will go through proxy.\n"),
            std::string::npos);
}

TEST_F(DialoguesTest, AllowedSitesStep) {
  central_.sites = {TextList(std::vector<std::string>{"*.a.test", "b.test"})};
  // No answer is read in this test; the call is needed only to create the dialogues.
  input("");
  dialogues_->loadAllowedSites();
  EXPECT_TRUE(log_.contains("[OK] Loaded 2 allowed sites (wildcard supported)\n"));
  // With a non-empty list, a host that matches no entry is not allowed, while x.a.test passes
  // through the wildcard "*.a.test".
  EXPECT_FALSE(routing_.isHostAllowed("c.test"));
  EXPECT_TRUE(routing_.isHostAllowed("x.a.test"));
}

TEST_F(DialoguesTest, AllowedSitesThatCannotBeFetched) {
  central_.sites = {Error("server returned 502 Bad Gateway")};
  input("");
  dialogues_->loadAllowedSites();
  const std::string log = log_.text();
  const auto warn = log.find(
      "[WARN] Failed to fetch allowed sites (using empty list, all sites will go through "
      "proxy): server returned 502 Bad Gateway\n");
  ASSERT_NE(warn, std::string::npos);
  EXPECT_GT(log.find("[OK] All sites allowed (no restrictions)\n"), warn);
  // A failed fetch leaves an empty list, and an empty list means no restriction, so a host named
  // nowhere is allowed.
  EXPECT_TRUE(routing_.isHostAllowed("c.test"));
}

TEST_F(DialoguesTest, WelcomeBoxes) {
  input("");
  dialogues_->printWelcomeBox();
  const std::string text = out_.text();
  ASSERT_EQ(text.substr(0, 1), "\n");
  std::vector<std::string> lines;
  size_t at = 0;
  // Cuts the output at line feeds and keeps empty lines, so the indexes below count from the blank
  // line before the first box.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 27u);  // blank, 12, blank, 12, blank
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[26], "");
  for (size_t i : {1, 14}) {
    for (size_t j = 0; j < 12; ++j) {
      SCOPED_TRACE(lines[i + j]);
      // Width is counted in characters because the Cyrillic letters and the frame take several
      // bytes each in UTF-8; a byte count would differ from line to line.
      EXPECT_EQ(characterCount(lines[i + j]), 60u);
    }
  }
  EXPECT_EQ(lines[1], "╔══════════════════════════════════════════════════════════╗");
  EXPECT_EQ(lines[2], "║  Добро пожаловать!                                       ║");
  EXPECT_EQ(lines[8], "║  Загляни в расширение — там наши партнёры и много        ║");
  EXPECT_EQ(lines[15], "║  Welcome!                                                ║");
  EXPECT_EQ(lines[22], "║  they're awesome!                                        ║");
  EXPECT_EQ(lines[11], "║  https://t.me/channel                                    ║");
  // The site name takes the place of border characters instead of widening the box: 60 less 2
  // corners and 16 letters and dots leaves 42 bars.
  EXPECT_EQ(lines[12], "╚════════════www.vexaproxy.io══════════════════════════════╝");
  EXPECT_EQ(lines[25], lines[12]);
}

}  // namespace
}  // namespace vexa::app
