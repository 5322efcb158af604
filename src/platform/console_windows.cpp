#include "platform/console.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace vexa::platform {
namespace {

// The system handle behind `fd`, or nullptr when it has none.
HANDLE handleOf(int fd) {
  const intptr_t os = _get_osfhandle(fd);  // callers rule out fd < 0 (it would abort)
  if (os == -1 || os == -2) return nullptr;  // -2: no stream attached
  return reinterpret_cast<HANDLE>(os);
}

// The console behind `fd`, or nullptr when `fd` is redirected (a pipe, a
// file) or closed.
HANDLE consoleOf(int fd) {
  const HANDLE handle = handleOf(fd);
  if (handle == nullptr) return nullptr;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// Bytes that are not valid UTF-8 become U+FFFD.
std::wstring toUtf16(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    const int take = static_cast<int>(std::min<size_t>(utf8.size(), INT_MAX / 2));
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), take, nullptr, 0);
    if (length <= 0) break;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), take, out.data() + at, length);
    utf8.remove_prefix(static_cast<size_t>(take));
  }
  return out;
}

std::string toUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

void writeConsole(HANDLE console, std::string_view utf8) {
  const std::wstring text = toUtf16(utf8);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    // Consoles take bounded pieces; never split a surrogate pair between two.
    DWORD piece = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
    if (piece < rest.size() && piece > 1 && isHighSurrogate(rest[piece - 1])) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console, rest.data(), piece, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

// Input read from the console ahead of the caller: the high half of a
// surrogate pair whose low half has not arrived, and whether the last read
// stopped at a Ctrl+Z (its end is still to be reported). Only the driver's
// thread reads the console.
struct ConsoleReadState {
  std::wstring carry;
  bool ended = false;
};
ConsoleReadState& consoleReadState() {
  static ConsoleReadState state;
  return state;
}

std::string readConsole(HANDLE console) {
  auto& state = consoleReadState();
  for (;;) {
    // The Ctrl+Z a read stopped at ends that read only; the next one reads
    // the console again.
    if (state.ended) {
      state.ended = false;
      return {};
    }
    wchar_t chunk[1024];
    DWORD count = 0;
    if (!ReadConsoleW(console, chunk, static_cast<DWORD>(std::size(chunk)), &count, nullptr)) {
      return {};
    }
    // Ctrl+C during a read ends the read with nothing: the control handler
    // deals with the interrupt, the read simply goes on, as after EINTR.
    if (count == 0) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
      return {};
    }
    std::wstring text = std::move(state.carry);
    state.carry.clear();
    text.append(chunk, count);
    // Ctrl+Z (0x1A) ends the input; what came before it is still data.
    if (const auto eof = text.find(L'\x1a'); eof != std::wstring::npos) {
      text.resize(eof);
      state.ended = true;
    }
    if (!text.empty() && isHighSurrogate(text.back()) && !state.ended) {
      state.carry.assign(1, text.back());
      text.pop_back();
    }
    if (text.empty() && !state.ended) continue;
    return toUtf8(text);
  }
}

// The code pages the console had before the program changed them; put back
// at exit, since they belong to the console, which outlives the program.
UINT originalInputCodePage = 0;
UINT originalOutputCodePage = 0;

void restoreCodePages() {
  if (originalInputCodePage != 0) SetConsoleCP(originalInputCodePage);
  if (originalOutputCodePage != 0) SetConsoleOutputCP(originalOutputCodePage);
}

}  // namespace

void prepareConsole() {
  // A redirected standard stream (a pipe, a file) takes the bytes as they
  // are: the C runtime's text mode would turn each "\n" of the log lines
  // and dialogues into "\r\n" on the way out (and drop the "\r" of
  // "\r\n" on the way in, which the line reader does itself). Consoles
  // are written through WriteConsoleW, which the mode does not touch. A
  // stream without a handle is left alone: the C runtime ends the process
  // for a mode change on it.
  for (const int fd : {kStandardInput, kStandardOutput, kStandardError}) {
    if (handleOf(fd) != nullptr && consoleOf(fd) == nullptr) _setmode(fd, _O_BINARY);
  }
  originalInputCodePage = GetConsoleCP();
  originalOutputCodePage = GetConsoleOutputCP();
  // No console at all (started detached): nothing to prepare.
  if (originalInputCodePage == 0 && originalOutputCodePage == 0) return;
  SetConsoleCP(CP_UTF8);
  SetConsoleOutputCP(CP_UTF8);
  std::atexit(restoreCodePages);
}

void writeAll(int fd, std::string_view bytes) {
  // The C runtime ends the process for a negative descriptor (its invalid
  // parameter handler); the POSIX side fails quietly, so this one does too.
  if (fd < 0) return;
  if (const HANDLE console = consoleOf(fd)) {
    writeConsole(console, bytes);
    return;
  }
  while (!bytes.empty()) {
    const unsigned piece = static_cast<unsigned>(std::min<size_t>(bytes.size(), INT_MAX));
    const int n = _write(fd, bytes.data(), piece);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readSome(int fd) {
  if (fd < 0) return {};
  if (const HANDLE console = consoleOf(fd)) return readConsole(console);
  char chunk[4096];
  const int n = _read(fd, chunk, sizeof chunk);
  if (n <= 0) return {};
  return std::string(chunk, static_cast<size_t>(n));
}

std::tm localTime(std::time_t time) {
  std::tm local{};
  localtime_s(&local, &time);
  return local;
}

}  // namespace vexa::platform
