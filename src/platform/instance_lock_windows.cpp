// LockFileEx on a handle that is kept open for as long as the lock is held.
#include "platform/instance_lock.hpp"

#include <windows.h>

namespace vexa::platform {
namespace {

class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE file) : file_(file) {}
  ~WindowsFileLock() override {
    OVERLAPPED whole{};
    UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file_);
  }

 private:
  HANDLE file_;
};

// path.string() would throw for a name the ANSI code page cannot hold.
std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Error systemError(const char* operation, const std::filesystem::path& path, DWORD err) {
  const std::error_code code(static_cast<int>(err), std::system_category());
  return Error(fmt::format("{} {}: {}", operation, utf8Text(path), code.message()), code);
}

}  // namespace

Result<std::unique_ptr<FileLock>> tryLockFileExclusive(const std::filesystem::path& path) {
  // Shared read and write access: the exclusion comes from the byte-range
  // lock below, not from the sharing mode, so that a second instance gets
  // "held elsewhere" rather than a sharing violation. The file lives in the
  // user's own temporary folder, whose default access is the user's alone.
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
  // The whole possible range, so the lock does not depend on the file's size.
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole)) {
    const DWORD err = GetLastError();
    CloseHandle(file);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return std::unique_ptr<FileLock>();
    }
    return systemError("LockFileEx", path, err);
  }
  return std::unique_ptr<FileLock>(std::make_unique<WindowsFileLock>(file));
}

}  // namespace vexa::platform
