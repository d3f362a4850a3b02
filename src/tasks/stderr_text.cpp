#include "tasks/stderr_text.h"

#include <unistd.h>

#include <cerrno>

namespace ephgate::tasks {

void WriteStderr(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace ephgate::tasks
