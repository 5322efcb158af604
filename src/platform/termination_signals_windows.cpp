#include "platform/termination_signals.hpp"

#include <windows.h>

#include <csignal>

namespace vexa::platform {
namespace {

// Runs on a thread the system starts for each console event. Handlers run
// newest first; the C runtime installs its own (which turns Ctrl+C into
// SIGINT and, in Microsoft's runtimes, Ctrl+Break into SIGBREAK, and
// declines the other events) when the first subscription to those signals
// is made, which is after this one. So Ctrl+C reaches this handler only
// when no one subscribed: then the system's default, ending the process,
// applies. Ctrl+Break reaches it also from a runtime that does not map it
// (Wine's msvcrt): it is raised here as the signal it stands for, whose
// default, without a subscriber, ends the process as the system would.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_BREAK_EVENT:
      std::raise(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Handled like a terminate request: the C runtime calls the SIGTERM
      // handler (Asio's) on this thread.
      std::raise(SIGTERM);
      // Returning would let the system end the process at once; waiting
      // here lets the driver finish its shutdown and exit, which ends this
      // thread too. The system ends the process after its own grace period
      // if that takes too long.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<int> terminationSignals() { return {SIGINT, SIGBREAK, SIGTERM}; }

void deliverConsoleCloseAsSignal() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

}  // namespace vexa::platform
