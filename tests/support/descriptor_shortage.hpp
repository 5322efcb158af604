// Runs the test's own process out of descriptors, the way a busy process
// runs into its limit: the soft limit is set to the lowest free descriptor
// number, so that no new descriptor can be opened, except in the room the
// test makes for its own sockets from a reserve taken beforehand. The hard
// limit is not touched; ending the shortage puts the original soft limit
// back.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace vexa::test {

// AddressSanitizer builds (UndefinedBehaviorSanitizer rides along in this
// project's) cannot be run out of descriptors: the runtime opens a pipe in
// the middle of its checks (the dynamic type check of an object tests that
// the memory is readable that way), and in a process without a free
// descriptor the check fails and reports an error that is not there. Tests
// that exhaust a process's descriptors skip in such builds; the behaviour
// they check is run under the sanitizers through stand-ins.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif

class DescriptorShortage {
 public:
  // Keeps `reserve` descriptors for the test's own use (see makeRoom).
  explicit DescriptorShortage(int reserve) {
    if (getrlimit(RLIMIT_NOFILE, &original_) != 0) throw std::runtime_error("getrlimit");
    for (int i = 0; i < reserve; ++i) reserve_.push_back(openPlaceholder());
    const int lowestFree = openPlaceholder();
    ::close(lowestFree);
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
    active_ = true;
  }
  ~DescriptorShortage() { end(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Frees one reserved descriptor: the next descriptor opened in the
  // process (a client socket the test creates right now) takes its number.
  void makeRoom() {
    if (reserve_.empty()) throw std::runtime_error("reserve used up");
    ::close(reserve_.back());
    reserve_.pop_back();
  }

  // Puts the original soft limit back and frees the rest of the reserve.
  void end() {
    if (active_) setrlimit(RLIMIT_NOFILE, &original_);
    active_ = false;
    for (int fd : reserve_) ::close(fd);
    reserve_.clear();
  }

 private:
  static int openPlaceholder() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open /dev/null");
    return fd;
  }

  rlimit original_{};
  std::vector<int> reserve_;
  bool active_ = false;
};

}  // namespace vexa::test
