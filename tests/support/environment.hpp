// Environment variables in tests, on POSIX and Windows alike: set, removed,
// and put back as they were when a test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::test {

#if defined(_WIN32)
// Names and values are UTF-8 here and UTF-16 in Windows' environment.
inline std::wstring wideText(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}
inline std::string utf8Text(const std::wstring& wide) {
  const std::u8string text = std::filesystem::path(wide).u8string();
  return std::string(text.begin(), text.end());
}
#endif

inline void setEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  // The C runtime's copy and the process's own block (which the system's
  // calls read) both change.
  _wputenv_s(wideText(name).c_str(), wideText(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const std::string& name) {
#if defined(_WIN32)
  _wputenv_s(wideText(name).c_str(), L"");  // an empty value removes the variable
#else
  ::unsetenv(name.c_str());
#endif
}

inline std::optional<std::string> environment(const std::string& name) {
#if defined(_WIN32)
  const wchar_t* value = _wgetenv(wideText(name).c_str());
  if (value == nullptr) return std::nullopt;
  return utf8Text(value);
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// Remembers the variables named at construction and puts them back when
// destroyed.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(std::vector<std::string> names) {
    for (auto& name : names) {
      auto value = environment(name);
      saved_.emplace_back(std::move(name), std::move(value));
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setEnvironment(name, *value);
      } else {
        unsetEnvironment(name);
      }
    }
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vexa::test
