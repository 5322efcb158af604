// The Windows programs of tests/wine/windows run under Wine beside the
// test: where they are, how one is started, and the ports built into them.
//
// scripts/test-windows builds them and hands their folder over in
// VEXA_WINDOWS_PROGRAMS, with WINEPREFIX naming the Wine prefix of the run
// (its server already started) and VEXA_WINE the loader
// (/usr/lib/wine/wine64 when unset).
#pragma once

#include "support/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexa::test {

// The service addresses and local ports of tests/wine/windows/CMakeLists.txt
// and its configuration texts.
inline constexpr uint16_t kWineCentralPort = 28443;
inline constexpr uint16_t kWineDohPort = 28444;
inline constexpr uint16_t kWineSocksPort = 28080;
inline constexpr uint16_t kWineUdpPort = 28081;
inline constexpr uint16_t kWineControlPort = 28082;

// The two builds of the program: the randomized ClientHello (the built-in
// default) and the browser's.
inline constexpr const char* kRandomizedProgram = "vexa-proxy-wine.exe";
inline constexpr const char* kBrowserProgram = "vexa-proxy-wine-browser.exe";

class WinePrograms {
 public:
  // Empty when VEXA_WINDOWS_PROGRAMS is unset or lacks the programs;
  // `problem` then says why.
  static std::unique_ptr<WinePrograms> fromEnvironment(std::string& problem);

  // Starts `program` (a file name of the folder) with `args` under Wine;
  // `environment` is added to the test's. Standard output and error of the
  // program are pipes or, with Streams::terminal, a terminal, on which Wine
  // gives the program a console of its own.
  std::unique_ptr<ChildProcess> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& environment = {},
      ChildProcess::Streams streams = ChildProcess::Streams::pipes) const;

  // Gives every running process of `program` a console control event
  // ("close", "break" or "c") the way the console does; true when at least
  // one got it.
  bool sendConsoleEvent(const std::string& event, const std::string& program) const;

  // Adds the certificate of `pem` to the current user's system store
  // `store` ("ROOT" or "Disallowed") of the Wine prefix, or removes it
  // (`add` false); true on success.
  bool changeCertificateStore(bool add, const std::string& store,
                              const std::filesystem::path& pem) const;

 private:
  std::string wine_;
  std::filesystem::path folder_;
};

// The Windows form of an absolute path of this machine, through the drive
// that Wine maps to the root (Z:).
std::string windowsPath(const std::filesystem::path& path);

}  // namespace vexa::test
