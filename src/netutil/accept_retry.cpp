/*
 * Sorts accept errors into passing and final ones, and tracks the growing wait and the bursts.
 */
#include "netutil/accept_retry.hpp"

#include <algorithm>

namespace vexa::netutil {

bool isPassingAcceptError(error_code ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted;
}

AcceptBackoff::Step AcceptBackoff::failed(Clock::time_point now) {
  const bool starts = !lastFailure_ || now - *lastFailure_ >= kBurstGap;
  // Moved on at every failure, so a long run with short gaps remains one burst.
  lastFailure_ = now;
  // Taken before doubling: the waits run 5, 10, 20 up to 640 ms, then 1000, as 1280 is capped.
  const auto wait = next_;
  next_ = std::min(wait * 2, kLongestWait);
  return {wait, starts};
}

}  // namespace vexa::netutil
