#include "net/http/file_answer.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>

namespace ephgate::net::internal {

namespace {

// The unsent bytes a file answer's socket holds at most before it waits to
// be writable: enough that a fast peer's turns are long (what is in flight
// does not count), far below the kernel's send buffer of 4 MiB.
constexpr int kUnsentBytes = 256 * 1024;

sigset_t sigpipeSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

// sendfile has no MSG_NOSIGNAL: to a peer gone it raises SIGPIPE, which would
// end the process. The thread that sends blocks it (once), and one raised is
// taken back at once.
void blockSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  const sigset_t s = sigpipeSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  blocked = true;
}

void dropSigpipe() {
  const sigset_t s = sigpipeSet();
  const timespec zero{0, 0};
  while (sigtimedwait(&s, nullptr, &zero) > 0) {
  }
}

}  // namespace

FileStep SendFileSome(int sock, FilePart& fp, int64_t turn) {
  blockSigpipe();
  if (!fp.paced) {
    // Not a TCP socket: nothing to bound, the sends are the same.
    (void)::setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
    fp.paced = true;
  }
  int64_t sent = 0;
  while (fp.left > 0) {
    if (sent >= turn) return FileStep::turn;
    off_t off = static_cast<off_t>(fp.off);
    const size_t want = static_cast<size_t>(std::min(fp.left, turn - sent));
    const ssize_t n = ::sendfile(sock, fp.fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return FileStep::full;
      if (errno == EPIPE) dropSigpipe();
      return FileStep::failed;
    }
    if (n == 0) return FileStep::ended;
    fp.off += n;
    fp.left -= n;
    sent += n;
  }
  return FileStep::out;
}

size_t ReadFileChunk(FilePart& fp, uint8_t* buf, size_t cap) {
  if (!fp.sought) {
    auto [pos, err] = fp.f->Seek(fp.off, 0);
    if (err || pos != fp.off) return 0;
    fp.sought = true;
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(fp.left, static_cast<int64_t>(cap)));
  size_t got = 0;
  for (;;) {
    auto [n, err] = fp.f->Read(buf + got, want - got);
    got += n;
    if (got == want || err || n == 0) break;
  }
  fp.left -= static_cast<int64_t>(got);
  fp.off += static_cast<int64_t>(got);
  return got;
}

}  // namespace ephgate::net::internal
