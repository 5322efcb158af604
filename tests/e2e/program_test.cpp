// The built program, run as a user runs it: command line, configuration
// failure, and the single-instance lock.
#include "app/instance_lock.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <unistd.h>

namespace vexa::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory named after the process id, and passes it to the program
// as TMPDIR. The program's lock file therefore lands where the test can look for it or hold it,
// apart from any instance the user is running. TearDown deletes the directory with all its
// contents.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("vexa-e2e-" + std::to_string(getpid()));
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Takes args by value because the full program path is inserted in front of them, as the first
  // element of the command.
  ProcessResult run(const char* program, std::vector<std::string> args,
                    const std::string& input = "") {
    args.insert(args.begin(), besideTestProgram(program).string());
    return runProcess(args, input, {{"TMPDIR", tmp_.string()}});
  }

  fs::path tmp_;
};

const char* const kUsageLine =
    "  -city string\n    \tCity to connect (interactive if empty, 'auto' for automatic)\n";

TEST_F(ProgramTest, HelpPrintsUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    auto r = run(VEXA_PROGRAM, {flag});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find(kUsageLine), std::string::npos) << r.out;
  }
}

// The three cases are an unknown flag, a known flag without its value, and an unknown flag written
// with a value.
TEST_F(ProgramTest, BadOptionsPrintUsageOnStandardErrorWithStatus2) {
  const std::vector<std::vector<std::string>> cases{{"-bogus"}, {"-city"}, {"--x=1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto r = run(VEXA_PROGRAM, args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(kUsageLine), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramTest, UndecodableConfigurationIsFatal) {
  auto r = run(VEXA_PROGRAM_BADCONFIG, {});
  EXPECT_EQ(r.exitStatus, 1);
  // The pattern has to match all of standard error, so the program may print this one line and
  // nothing more.
  const std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Invalid embedded default config: json: "
      "cannot unmarshal string into field local.socks5_port of type int64\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(tmp_ / "vexa_proxy.lock")) << "fails before the lock is taken";
}

TEST_F(ProgramTest, SecondInstanceIsRefusedAndWaitsForEnter) {
  // The test process itself plays the first instance. The lock must stay held until the end of the
  // test, because both program builds are started against it and the last check tries to take it
  // again.
  auto held = app::acquireLock(tmp_);
  ASSERT_TRUE(held.ok());
  for (const char* program : {VEXA_PROGRAM, VEXA_PROGRAM_DEBUG}) {
    SCOPED_TRACE(program);
    // The newline answers the prompt to press Enter; the refusal still ends with status 0.
    auto r = run(program, {"-city", "auto"}, "\n");
    EXPECT_EQ(r.exitStatus, 0);
    const std::regex expected(
        "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[ERROR\\] Программа уже запущена\\. Завершение\\.\n"
        "Нажмите Enter для выхода\\.\\.\\.\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  }
  // The holder keeps its lock throughout.
  EXPECT_FALSE(app::acquireLock(tmp_).ok());
}

// Here no newline is sent, so the wait for Enter has to finish on end of input instead of hanging.
TEST_F(ProgramTest, SecondInstanceEndsAlsoWhenInputEnds) {
  auto held = app::acquireLock(tmp_);
  ASSERT_TRUE(held.ok());
  auto r = run(VEXA_PROGRAM, {}, "");
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
}  // namespace vexa::test
