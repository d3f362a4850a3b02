#pragma once
// Captures what a file descriptor (standard error, standard output) receives
// while the object lives: the descriptor points at a temporary file until the
// destructor puts the original back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testutil {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/ephgate-capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Counts occurrences of needle in text.
inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace testutil
