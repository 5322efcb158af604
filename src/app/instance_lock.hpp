// The single-instance lock: an exclusive lock on "vexa_proxy.lock" in the
// user's temporary directory, held from start to exit. The file is created
// when missing (owner read and write only), never written and never deleted.
#pragma once

#include "common/error.hpp"
#include "platform/instance_lock.hpp"
#include "platform/temp_dir.hpp"

#include <filesystem>
#include <memory>

namespace vexa::app {

// A held lock; released when destroyed (the process's last step).
using InstanceLock = platform::FileLock;

// "failed to acquire lock: <cause>" when the attempt failed;
// "another instance is already running" when the lock is held elsewhere.
Result<std::unique_ptr<InstanceLock>> acquireLock(
    const std::filesystem::path& directory = platform::temporaryDirectory());

}  // namespace vexa::app
