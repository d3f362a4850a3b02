#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ephgate {

namespace {

// Largest count handed to one read or write call.
constexpr size_t kMaxIO = size_t(1) << 30;

std::pair<std::unique_ptr<File>, Error> failOpen(const std::string& path, int err) {
  return {nullptr, PathError("open", path, err)};
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  if (!path.empty()) {
    s += ' ';
    s += path;
  }
  s += ": ";
  s += ErrnoText(err);
  return Error::New(std::move(s));
}

namespace {

// Reads r to its end into a buffer that starts `hint` bytes large.
std::pair<Bytes, Error> readAll(IReader& r, size_t hint) {
  Bytes out(hint);
  size_t used = 0;
  for (;;) {
    if (out.size() - used < 512) out.resize(out.size() < 512 ? 1024 : out.size() * 2);
    auto [n, err] = r.Read(out.data() + used, out.size() - used);
    used += n;
    if (err) {
      out.resize(used);
      if (err == ErrEOF) return {std::move(out), {}};
      return {std::move(out), err};
    }
  }
}

}  // namespace

std::pair<Bytes, Error> ReadAll(IReader& r) { return readAll(r, 1024); }

std::pair<uint64_t, Error> Copy(IWriter& dst, IReader& src) {
  uint8_t buf[32 * 1024];
  uint64_t total = 0;
  for (;;) {
    auto [n, rerr] = src.Read(buf, sizeof buf);
    if (n > 0) {
      auto [w, werr] = dst.Write(buf, n);
      total += w;
      if (werr) return {total, werr};
    }
    if (rerr == ErrEOF) return {total, {}};
    if (rerr) return {total, rerr};
  }
}

// ---- File

std::pair<std::unique_ptr<File>, Error> File::Open(const std::string& path) { return OpenFile(path, OpenRead); }

std::pair<std::unique_ptr<File>, Error> File::Create(const std::string& path, uint32_t perm) {
  return OpenFile(path, OpenReadWrite | OpenCreate | OpenTruncate, perm);
}

std::pair<std::unique_ptr<File>, Error> File::OpenFile(const std::string& path, int flags, uint32_t perm) {
  int of = O_CLOEXEC;
  switch (flags & 3) {
    case OpenRead: of |= O_RDONLY; break;
    case OpenWrite: of |= O_WRONLY; break;
    case OpenReadWrite: of |= O_RDWR; break;
    default: return failOpen(path, EINVAL);
  }
  if (flags & OpenAppend) of |= O_APPEND;
  if (flags & OpenCreate) of |= O_CREAT;
  if (flags & OpenExcl) of |= O_EXCL;
  if (flags & OpenTruncate) of |= O_TRUNC;
  if (flags & OpenSync) of |= O_SYNC;
  if (path.find('\0') != std::string::npos) return failOpen(path, EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), of, mode_t(perm & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failOpen(path, errno);
  return {std::unique_ptr<File>(new File(fd, path)), Error()};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::closedError(const char* op) const {
  return Error::New(std::string(op) + " " + path_ + ": file already closed");
}

std::pair<size_t, Error> File::Read(uint8_t* p, size_t n) {
  if (fd_ < 0) return {0, closedError("read")};
  if (n == 0) return {0, {}};
  ssize_t r;
  do {
    r = ::read(fd_, p, n < kMaxIO ? n : kMaxIO);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return {0, PathError("read", path_, errno)};
  if (r == 0) return {0, ErrEOF};
  return {size_t(r), {}};
}

std::pair<size_t, Error> File::Write(const uint8_t* p, size_t n) {
  if (fd_ < 0) return {0, closedError("write")};
  size_t done = 0;
  while (done < n) {
    const size_t chunk = n - done < kMaxIO ? n - done : kMaxIO;
    const ssize_t w = ::write(fd_, p + done, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {done, PathError("write", path_, errno)};
    }
    if (w == 0) return {done, PathError("write", path_, EIO)};
    done += size_t(w);
  }
  return {done, {}};
}

Error File::Close() {
  if (fd_ < 0) return closedError("close");
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports EINTR; never retry.
  if (::close(fd) < 0 && errno != EINTR) return PathError("close", path_, errno);
  return {};
}

Error File::Sync() {
  if (fd_ < 0) return closedError("sync");
  int r;
  do {
    r = ::fsync(fd_);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PathError("sync", path_, errno);
  return {};
}

std::pair<int64_t, Error> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return {0, closedError("seek")};
  int w;
  switch (whence) {
    case 0: w = SEEK_SET; break;
    case 1: w = SEEK_CUR; break;
    case 2: w = SEEK_END; break;
    default: return {0, PathError("seek", path_, EINVAL)};
  }
  const off_t r = ::lseek(fd_, off_t(offset), w);
  if (r < 0) return {0, PathError("seek", path_, errno)};
  return {int64_t(r), {}};
}

std::pair<int64_t, Error> File::Size() const {
  if (fd_ < 0) return {0, closedError("stat")};
  struct stat st{};
  if (::fstat(fd_, &st) < 0) return {0, PathError("stat", path_, errno)};
  return {int64_t(st.st_size), {}};
}

// ---- whole files

std::pair<Bytes, Error> ReadFile(const std::string& path) {
  auto [f, err] = File::Open(path);
  if (err) return {{}, err};
  // The size is only a hint (files under /proc report 0, files grow).
  auto [size, serr] = f->Size();
  size_t hint = 1024;
  if (!serr && size > 0 && uint64_t(size) < (uint64_t(1) << 30)) hint = size_t(size) + 512;
  return readAll(*f, hint);
}

Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  auto [f, err] = File::OpenFile(path, File::OpenWrite | File::OpenCreate | File::OpenTruncate, perm);
  if (err) return err;
  auto [n, werr] = f->WriteString(data);
  Error cerr = f->Close();
  return werr ? werr : cerr;
}

Error WriteFile(const std::string& path, const Bytes& data, uint32_t perm) {
  return WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), perm);
}

// ---- BytesBuffer

std::pair<size_t, Error> BytesBuffer::Read(uint8_t* p, size_t n) {
  if (off_ >= buf_.size()) {
    Reset();
    return {0, n == 0 ? Error() : ErrEOF};
  }
  const size_t k = std::min(n, buf_.size() - off_);
  if (k > 0) std::memcpy(p, buf_.data() + off_, k);
  off_ += k;
  // Drop the consumed front once it is the larger part, so the buffer does
  // not grow without bound under alternating writes and reads.
  if (off_ >= 4096 && off_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(off_));
    off_ = 0;
  }
  return {k, {}};
}

std::pair<size_t, Error> BytesBuffer::Write(const uint8_t* p, size_t n) {
  if (n > 0) buf_.insert(buf_.end(), p, p + n);
  return {n, {}};
}

void BytesBuffer::WriteString(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }

void BytesBuffer::WriteByte(uint8_t b) { buf_.push_back(b); }

ephgate::Bytes BytesBuffer::Take() {
  if (off_ > 0) buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(off_));
  off_ = 0;
  ephgate::Bytes out = std::move(buf_);
  buf_.clear();
  return out;
}

}  // namespace ephgate
