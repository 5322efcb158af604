#include "platform/temp_dir.hpp"

#include <windows.h>

#include <string>

namespace vexa::platform {

std::filesystem::path temporaryDirectory() {
  // The answer ends with a backslash and is at most MAX_PATH + 1 characters.
  std::wstring buffer(MAX_PATH + 2, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length > buffer.size()) return std::filesystem::path(L"C:\\Windows\\Temp");
  buffer.resize(length);
  return std::filesystem::path(buffer);
}

}  // namespace vexa::platform
