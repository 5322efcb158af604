// vexa-console-event: delivers a console control event to running
// programs, the way the console itself does: a thread started in each
// process at kernel32's CtrlRoutine, with the event as its argument, which
// runs the process's console control handlers.
//
//   vexa-console-event close|break|c <image name>
//
// Wine's console passes only Ctrl+C on (from the keyboard or an interrupt
// signal); this is how the tests give a program the closing of its console
// window (CTRL_CLOSE_EVENT) and Ctrl+Break. Exits 0 when at least one
// process of that image name got the event, 1 otherwise.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

using ControlRoutine = DWORD(WINAPI*)(void*);

std::vector<DWORD> processesNamed(const wchar_t* image) {
  std::vector<DWORD> found;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) == 0) found.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vexa-console-event close|break|c <image name>\n");
    return 2;
  }
  DWORD event;
  if (std::wcscmp(argv[1], L"close") == 0) {
    event = CTRL_CLOSE_EVENT;
  } else if (std::wcscmp(argv[1], L"break") == 0) {
    event = CTRL_BREAK_EVENT;
  } else if (std::wcscmp(argv[1], L"c") == 0) {
    event = CTRL_C_EVENT;
  } else {
    std::fprintf(stderr, "vexa-console-event: unknown event\n");
    return 2;
  }
  // kernel32 lies at the same address in every process of a session.
  const auto routine = reinterpret_cast<ControlRoutine>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) {
    std::fprintf(stderr, "vexa-console-event: kernel32 has no CtrlRoutine\n");
    return 1;
  }
  int delivered = 0;
  for (const DWORD pid : processesNamed(argv[2])) {
    const HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                           PROCESS_VM_OPERATION | PROCESS_VM_WRITE |
                                           PROCESS_VM_READ | SYNCHRONIZE,
                                       FALSE, pid);
    if (process == nullptr) continue;
    const HANDLE thread = CreateRemoteThread(process, nullptr, 0,
                                             reinterpret_cast<LPTHREAD_START_ROUTINE>(routine),
                                             reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)),
                                             0, nullptr);
    if (thread != nullptr) {
      std::printf("delivered to process %lu\n", static_cast<unsigned long>(pid));
      ++delivered;
      CloseHandle(thread);
    }
    CloseHandle(process);
  }
  std::fflush(stdout);
  return delivered > 0 ? 0 : 1;
}
