// A file that a Logger (or anything writing to a descriptor) can write to,
// read back whole by the test.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace vexa::test {

class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) {}
  ~CapturedLog() { std::fclose(file_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  int fd() const { return fileno(file_); }

  std::string text() const {
    std::string all;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd(), buf, sizeof buf, at)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return all;
  }

  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  std::FILE* file_;
};

}  // namespace vexa::test
