/*
 * Tries the lock once and tells two failures apart: an attempt that went wrong, and one that
 * succeeded but returned null because the lock is held elsewhere.
 */
#include "app/instance_lock.hpp"

namespace vexa::app {

Result<std::unique_ptr<InstanceLock>> acquireLock(const std::filesystem::path& directory) {
  auto held = platform::tryLockFileExclusive(directory / "vexa_proxy.lock");
  if (!held) return Error::wrapWithContext("failed to acquire lock", held.error());
  if (!*held) return Error("another instance is already running");
  return std::move(*held);
}

}  // namespace vexa::app
