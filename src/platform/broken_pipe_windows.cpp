#include "platform/broken_pipe.hpp"

namespace vexa::platform {

void ignoreBrokenPipeSignal() {}

void blockBrokenPipeSignalOnThisThread() {}

}  // namespace vexa::platform
