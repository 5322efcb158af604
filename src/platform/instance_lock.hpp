// An exclusive lock on a file, held by this process until released: what
// the single-instance lock is made of. POSIX: flock(2). Windows: LockFileEx.
// In both, the lock goes with the open file, so the system releases it when
// the process ends in any way.
#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <memory>

namespace vexa::platform {

// A held lock; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Takes an exclusive lock on `path` without waiting, creating the file
// (empty, owner read and write only) when missing; the file is never written
// or deleted. Returns the held lock; nullptr when another holder has it (on
// POSIX, another open of the file in this process counts as another holder);
// an error naming the failed step and `path` when the attempt itself failed.
Result<std::unique_ptr<FileLock>> tryLockFileExclusive(const std::filesystem::path& path);

}  // namespace vexa::platform
