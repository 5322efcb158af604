#include "platform/broken_pipe.hpp"

namespace vexa::platform {

void blockBrokenPipeSignalOnThisThread() {}

}  // namespace vexa::platform
