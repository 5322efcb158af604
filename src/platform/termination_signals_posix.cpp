/*
 * Lists the stop signals; closing the console needs no hook here.
 */
#include "platform/termination_signals.hpp"

#include <csignal>

namespace vexa::platform {

std::vector<int> terminationSignals() { return {SIGINT, SIGTERM}; }

void deliverConsoleCloseAsSignal() {}

}  // namespace vexa::platform
