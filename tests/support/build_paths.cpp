#include "support/build_paths.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#endif

namespace vexa::test {
namespace {

std::filesystem::path testProgram() {
#if defined(_WIN32)
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length < name.size()) {
      name.resize(length);
      return std::filesystem::path(name);
    }
    name.resize(name.size() * 2);
  }
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace

std::filesystem::path besideTestProgram(const std::filesystem::path& relative) {
  static const std::filesystem::path folder = testProgram().parent_path();
  return (folder / relative).lexically_normal();
}

}  // namespace vexa::test
