/*
 * Holds the console exchanges of a session. Each prompt is printed, answered by a line from the
 * shared ConsoleInput and turned into a result for the caller, which decides about any repeat.
 * Calls to the central server go through runBlocking, so a method continues only once it has the
 * answer. Two of the exchanges also change the routing policy: an accepted code and the loading of
 * allowed sites.
 */
#include "app/dialogues.hpp"

#include "app/welcome_box.hpp"
#include "common/run_blocking.hpp"

#include <charconv>

namespace vexa::app {

std::optional<int64_t> parseDecimal(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  // "+5" is parsed as "5". "+-5" would leave "-5", which from_chars accepts, so a minus after the
  // plus is refused below.
  if (plus) text.remove_prefix(1);
  // from_chars takes a minus sign but no plus, and stops at the first
  // non-digit, so the whole text must be consumed.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond int64 sets ec; "12a" leaves end at the 'a'.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Dialogues::Dialogues(const Logger& logger, ConsoleInput& input, int outputFd,
                     central::CentralApi& central, central::RoutingPolicy& routing,
                     asio::any_io_executor executor, std::string channelLink,
                     std::string webAddress)
    : logger_(logger),
      input_(input),
      outputFd_(outputFd),
      central_(central),
      routing_(routing),
      executor_(std::move(executor)),
      channelLink_(std::move(channelLink)),
      webAddress_(std::move(webAddress)) {}

void Dialogues::print(std::string_view text) { platform::writeAll(outputFd_, text); }

Result<std::string> Dialogues::chooseCityInteractively() {
  logger_.Info("Fetching available cities from central server...");
  auto cities = runBlocking(executor_, central_.fetchCities());
  if (!cities) return Error::wrapWithContext("failed to fetch cities", cities.error());
  // The list can be absent or present with no entries; both end here, before it is dereferenced.
  if (!*cities || (*cities)->empty()) return Error("no cities available");
  const auto& list = **cities;

  std::string menu = "\nAvailable cities:\n";
  for (size_t i = 0; i < list.size(); ++i) menu += fmt::format("{}. {}\n", i + 1, list[i]);
  menu += "0. Автоматический выбор (наименее загруженный сервер)\n";
  menu += "\nEnter city number (0 for auto): ";
  print(menu);

  const auto number = parseDecimal(input_.readLine());
  if (!number) return Error("invalid selection");
  if (*number == 0) return std::string("auto");
  // Negative numbers are ruled out first, so the cast to unsigned keeps the value. With 3 cities,
  // 3 picks list[2], while 4 and -1 are out of range.
  if (*number < 1 || static_cast<uint64_t>(*number) > list.size()) {
    return Error("number out of range");
  }
  return list[static_cast<size_t>(*number - 1)];
}

ErrorMenuAnswer Dialogues::showErrorMenu(std::string_view title, const Error& error) {
  print(fmt::format(
      "\n❌ {}: {}\n"
      "\nВыберите действие:\n"
      "1. Повторить попытку\n"
      "2. Выбрать другой город\n"
      "3. Выйти\n"
      "Введите номер (1-3): ",
      title, error.message()));
  const std::string answer = input_.readLine();
  if (answer == "1") return ErrorMenuAnswer::Retry;
  if (answer == "2") return ErrorMenuAnswer::OtherCity;
  // Any other answer exits, including the empty one that exhausted input gives, so a caller that
  // retries cannot loop on it forever.
  return ErrorMenuAnswer::Exit;
}

AccessCodeOutcome Dialogues::promptAccessCode() {
  print("Enter (Press Enter): ");
  const std::string code = input_.readLine();
  // Enter alone and the end of input both count as no code, and the server is not asked.
  if (code.empty()) return AccessCodeOutcome::NoCode;
  auto valid = runBlocking(executor_, central_.verifyCode(code));
  if (!valid) {
    // The cause is not shown: the user can do nothing with it.
    logger_.Error("Непонятно какая цифра, попробуйте снова.");
    return AccessCodeOutcome::Rejected;
  }
  // The check above covers a call that failed; this one covers a call that worked and answered
  // that the code is not valid.
  if (!*valid) {
    print("Непонятно какая цифра, попробуйте снова.\n");
    return AccessCodeOutcome::Rejected;
  }
  routing_.setProxyAllTraffic();
  logger_.Success("Code accepted. All traffic will go through proxy.");
  return AccessCodeOutcome::Accepted;
}

void Dialogues::loadAllowedSites() {
  logger_.Debug("Fetching allowed sites from central server...");
  central::TextList sites;
  if (auto fetched = routing_.fetchAllowedSitesCached(logger_); fetched) {
    sites = std::move(*fetched);
  } else {
    logger_.Warn(
        "Failed to fetch allowed sites (using empty list, all sites will go through proxy): {}",
        fetched.error());
    sites.emplace();  // empty, and present
  }
  // Counted before the list is moved into the policy. An absent list counts as 0 but is handed
  // over still absent.
  const size_t count = sites ? sites->size() : 0;
  routing_.setAllowedSites(std::move(sites));
  if (count > 0) {
    logger_.Success("Loaded {} allowed sites (wildcard supported)", count);
  } else {
    logger_.Success("All sites allowed (no restrictions)");
  }
}

void Dialogues::printWelcomeBox() { print(welcomeBoxes(channelLink_, webAddress_)); }

}  // namespace vexa::app
