// A program running beside the test, driven through its standard input and
// read through its standard output as it goes: for end-to-end tests of an
// interactive session.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vexa::test {

class ChildProcess {
 public:
  // How the program's standard streams reach the test: three pipes, or one
  // pseudo-terminal of 120 columns by 40 lines that is the program's
  // controlling terminal (a session of its own; standard error goes there
  // too, what the test writes is echoed as a terminal echoes typing, and a
  // carriage return stays one).
  enum class Streams { pipes, terminal };

  // Starts `argv` with `environment` added to the test's environment.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& environment = {},
               Streams streams = Streams::pipes);
  // Kills the process if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void write(const std::string& input);
  void closeInput();
  // Stops reading standard output and closes the test's end of it, as a
  // reader that went away does: the program's next write there fails.
  void closeOutput();
  void signal(int number);

  // Reads standard output until it holds `text` (after what earlier calls
  // consumed); false when the output ended or `bound` passed first.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));

  // Reads standard output until `done` holds for what it holds so far;
  // false when the output ended or `bound` passed first.
  bool waitUntil(const std::function<bool(const std::string& output)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));

  // Waits for the process to end and returns its exit status (-1 when it
  // did not end within `bound`, or ended by a signal). The rest of its
  // output is collected.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(20));

  // Everything the process wrote to standard output / error so far.
  const std::string& output() const { return out_; }
  std::string errorOutput();

 private:
  bool readSome(std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  size_t consumed_ = 0;  // output already matched by waitForOutput
  std::string err_;
  bool outEnded_ = false;
};

}  // namespace vexa::test
