#include "platform/broken_pipe.hpp"

#include <csignal>
#include <pthread.h>

namespace vexa::platform {

void blockBrokenPipeSignalOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace vexa::platform
