/*
 * Checks how an argument list becomes a Run, Help or Malformed outcome with a city, and that the
 * usage text names the option. One table holds the accepted and refused spellings; each row is
 * parsed on its own and compared only in the fields that matter for its outcome.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace vexa::app {
namespace {

using Outcome = CommandLine::Outcome;

// One or two dashes are equal, three are not, and a repeated option keeps its last value. A plain
// word, "--" or a lone "-" ends the options, so the "-bogus" after it is not reported.
TEST(CommandLine, Forms) {
  const struct {
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string city;
  } cases[] = {
      {{}, Outcome::Run, ""},
      {{"-city", "Berlin"}, Outcome::Run, "Berlin"},
      {{"-city=Berlin"}, Outcome::Run, "Berlin"},
      {{"--city", "auto"}, Outcome::Run, "auto"},
      {{"--city=auto"}, Outcome::Run, "auto"},
      {{"-city="}, Outcome::Run, ""},
      {{"-city", "-x"}, Outcome::Run, "-x"},
      {{"-city", "A", "-city", "B"}, Outcome::Run, "B"},
      {{"-city", "A", "rest", "-bogus"}, Outcome::Run, "A"},
      {{"--", "-bogus"}, Outcome::Run, ""},
      {{"-", "-bogus"}, Outcome::Run, ""},
      {{"-h"}, Outcome::Help, ""},
      {{"-help"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
      {{"-city", "A", "-h"}, Outcome::Help, ""},
      {{"-x"}, Outcome::Malformed, ""},
      {{"-city"}, Outcome::Malformed, ""},
      {{"---city=A"}, Outcome::Malformed, ""},
      {{"-=A"}, Outcome::Malformed, ""},
      {{"-City=A"}, Outcome::Malformed, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    const auto parsed = parseCommandLine(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    // The city counts for Run alone; the empty strings in Help and Malformed rows are fillers and
    // are not compared.
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(parsed.city, c.city);
    }
    if (c.outcome == Outcome::Malformed) {
      EXPECT_FALSE(parsed.problem.empty());
    }
  }
}

TEST(CommandLine, UsageNamesTheOptionItsTypeAndPurpose) {
  const std::string usage = usageText("vexa-proxy");
  EXPECT_NE(usage.find("-city string"), std::string::npos);
  EXPECT_NE(usage.find("City to connect (interactive if empty, 'auto' for automatic)"),
            std::string::npos);
}

}  // namespace
}  // namespace vexa::app
