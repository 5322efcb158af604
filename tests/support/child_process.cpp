#include "support/child_process.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace vexa::test {

namespace {

// A pseudo-terminal's controller side and the path of its terminal side;
// -1 on failure.
int openTerminal(std::string& terminalPath) {
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) return -1;
  const char* name = ptsname(controller);
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  // Carriage returns arrive as typed: a program that reads the terminal
  // raw (Wine's console does, once it reads) then sees Enter as Enter even
  // when it comes before the program switched the terminal over.
  termios mode{};
  if (grantpt(controller) != 0 || unlockpt(controller) != 0 || name == nullptr ||
      ioctl(controller, TIOCSWINSZ, &size) != 0 || tcgetattr(controller, &mode) != 0) {
    close(controller);
    return -1;
  }
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  if (tcsetattr(controller, TCSANOW, &mode) != 0) {
    close(controller);
    return -1;
  }
  terminalPath = name;
  return controller;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           Streams streams) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  std::string terminalPath;
  int controller = -1;
  if (streams == Streams::terminal) {
    controller = openTerminal(terminalPath);
    if (controller < 0) return;
  } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
             pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  std::signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams == Streams::terminal) {
    // Opened after the new session begins, the terminal becomes the
    // session's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminalPath.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!environment.contains(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argStrings(argv);
  std::vector<char*> args;
  for (auto& a : argStrings) args.push_back(a.data());
  args.push_back(nullptr);

  // Nothing else of the test's (its listeners among them) goes along: a
  // program that starts programs of its own (Wine's services) would keep
  // them open past the test.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with the default disposition of every signal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (streams == Streams::terminal) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (streams == Streams::terminal) {
    // One descriptor both ways; the input side gets a copy of its own so
    // that closeInput() and closeOutput() stay independent.
    in_ = fcntl(controller, F_DUPFD_CLOEXEC, 0);
    out_fd_ = controller;
    return;
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::write(const std::string& input) {
  if (in_ >= 0) (void)!::write(in_, input.data(), input.size());
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::closeOutput() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  outEnded_ = true;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

bool ChildProcess::readSome(std::chrono::milliseconds bound) {
  if (outEnded_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    outEnded_ = true;
    return false;
  }
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (const auto at = out_.find(text, consumed_); at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!readSome(left) && outEnded_) return false;
  }
}

bool ChildProcess::waitUntil(const std::function<bool(const std::string& output)>& done,
                             std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done(out_)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!readSome(left) && outEnded_) return done(out_);
  }
}

int ChildProcess::wait(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!outEnded_ && std::chrono::steady_clock::now() < end) {
    readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= end) return -1;
    usleep(5000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildProcess::errorOutput() {
  if (err_fd_ < 0) return err_;  // a terminal: standard error is in output()
  char buf[4096];
  ssize_t n;
  while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
  return err_;
}

}  // namespace vexa::test
