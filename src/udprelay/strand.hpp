// The strands of the relay's tasks: each worker, each session and the
// cleanup run on a strand of their own, made from the relay's executor.
#pragma once

#include "common/asio.hpp"

namespace vexa::udprelay {

// A new strand over `executor`. When that is an io_context's executor, as in
// the program and the tests, the strand is made over the io_context's own
// executor type, which is small enough for any_io_executor to hold in place.
// A strand over the type-erased executor is not: every copy of it then
// shares one heap block whose count Asio lowers with a release decrement and
// a separate acquire fence, and ThreadSanitizer, which does not follow such
// fences, reports the block's release as a race whenever its last two
// copies go on two threads (a session's socket and the completion of its
// dial, say).
inline asio::any_io_executor newStrand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace vexa::udprelay
