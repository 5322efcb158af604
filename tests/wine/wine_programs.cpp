#include "wine_programs.hpp"

#include "support/subprocess.hpp"

#include <cstdlib>

namespace vexa::test {

std::unique_ptr<WinePrograms> WinePrograms::fromEnvironment(std::string& problem) {
  const char* folder = std::getenv("VEXA_WINDOWS_PROGRAMS");
  if (folder == nullptr || *folder == '\0') {
    problem = "VEXA_WINDOWS_PROGRAMS is not set (scripts/test-windows runs these tests)";
    return nullptr;
  }
  if (std::getenv("WINEPREFIX") == nullptr) {
    problem = "WINEPREFIX is not set (scripts/test-windows runs these tests)";
    return nullptr;
  }
  auto programs = std::make_unique<WinePrograms>();
  programs->folder_ = folder;
  const char* wine = std::getenv("VEXA_WINE");
  programs->wine_ = wine != nullptr && *wine != '\0' ? wine : "/usr/lib/wine/wine64";
  for (const char* name :
       {kRandomizedProgram, kBrowserProgram, "vexa-console-event.exe", "vexa-cert-store.exe"}) {
    if (!std::filesystem::exists(programs->folder_ / name)) {
      problem = (programs->folder_ / name).string() + " is missing";
      return nullptr;
    }
  }
  if (!std::filesystem::exists(programs->wine_)) {
    problem = programs->wine_ + " is missing (scripts/bootstrap installs wine64)";
    return nullptr;
  }
  return programs;
}

std::unique_ptr<ChildProcess> WinePrograms::start(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& environment, ChildProcess::Streams streams) const {
  std::vector<std::string> argv{wine_, (folder_ / program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = environment;
  env.emplace("WINEDEBUG", "-all");
  return std::make_unique<ChildProcess>(argv, env, streams);
}

bool WinePrograms::sendConsoleEvent(const std::string& event, const std::string& program) const {
  const auto result = runProcess(
      {wine_, (folder_ / "vexa-console-event.exe").string(), event, program}, "",
      {{"WINEDEBUG", "-all"}});
  return result.exitStatus == 0;
}

bool WinePrograms::changeCertificateStore(bool add, const std::string& store,
                                          const std::filesystem::path& pem) const {
  const auto result = runProcess({wine_, (folder_ / "vexa-cert-store.exe").string(),
                                  add ? "add" : "remove", store, windowsPath(pem)},
                                 "", {{"WINEDEBUG", "-all"}});
  return result.exitStatus == 0;
}

std::string windowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

}  // namespace vexa::test
