#include "net/http/file_answer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace ephgate::net::internal {

namespace {

// The unsent bytes a file answer's socket holds at most before it waits to
// be writable: enough that a fast peer's turns are long (what is in flight
// does not count), far below the kernel's send buffer of 4 MiB.
constexpr int kUnsentBytes = 256 * 1024;

// Whether the byte of fd at off is in the page cache: a read that must not
// wait for the disk. A file system or kernel that cannot tell counts as in
// memory, as it was served before.
bool byteCached(int fd, int64_t off) {
  char b = 0;
  iovec v{&b, 1};
  const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(off), RWF_NOWAIT);
  return n >= 0 || errno != EAGAIN;
}

}  // namespace

void BoundUnsent(int sock, bool on) {
  // 0 goes back to the system's default. Not a TCP socket: nothing to
  // bound, the sends are the same.
  const int v = on ? kUnsentBytes : 0;
  (void)::setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
}

bool TurnCached(const FilePart& fp, int64_t turn) {
  if (fp.left <= 0) return true;
  const int64_t n = std::min(fp.left, turn);
  return byteCached(fp.fd, fp.off) && byteCached(fp.fd, fp.off + n - 1);
}

void ReadTurn(const FilePart& fp, int64_t turn) {
  int64_t off = fp.off;
  const int64_t end = off + std::min(fp.left, turn);
  static constexpr size_t kRead = 64 * 1024;
  // On the heap, made by the threads that read: a buffer in thread-local
  // storage would take its 64 KiB in every thread of the process (the
  // WebSocket connection tasks, by the thousand, included).
  thread_local std::unique_ptr<char[]> room;
  if (!room) room = std::make_unique<char[]>(kRead);
  char* const buf = room.get();
  while (off < end) {
    const ssize_t n = ::pread(fp.fd, buf, static_cast<size_t>(std::min<int64_t>(end - off, kRead)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the send finds out
    off += n;
  }
}

FileStep SendFileSome(int sock, FilePart& fp, int64_t turn) {
  int64_t sent = 0;
  while (fp.left > 0) {
    if (sent >= turn) return FileStep::turn;
    off_t off = static_cast<off_t>(fp.off);
    const size_t want = static_cast<size_t>(std::min(fp.left, turn - sent));
    const ssize_t n = ::sendfile(sock, fp.fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return FileStep::full;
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
