// The single-instance lock: an exclusive lock on "vexa_proxy.lock" in the
// user's temporary directory, held from start to exit. The file is created
// when missing (owner read and write only), never written and never deleted.
#pragma once

#include "common/error.hpp"

#include <filesystem>
#include <memory>

namespace vexa::app {

// A held lock; released when destroyed (the process's last step).
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Platform layer: takes an exclusive lock on `path` without waiting.
// Returns the held lock; nullptr when another process holds it; an error when
// the attempt itself failed. Implemented once per platform.
Result<std::unique_ptr<InstanceLock>> tryLockFileExclusive(const std::filesystem::path& path);

// The platform's temporary directory for the user.
std::filesystem::path temporaryDirectory();

// "failed to acquire lock: <cause>" when the attempt failed;
// "another instance is already running" when the lock is held elsewhere.
Result<std::unique_ptr<InstanceLock>> acquireLock(
    const std::filesystem::path& directory = temporaryDirectory());

}  // namespace vexa::app
