#include "net/http/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/no_destructor.h"
#include "utils/path_text.h"

namespace ephgate::net {

const NoDestructor<Error> errNotExistKept(Error::New("file does not exist"));
const Error& ErrNotExist = *errNotExistKept;
const NoDestructor<Error> errPermissionKept(Error::New("permission denied"));
const Error& ErrPermission = *errPermissionKept;
const NoDestructor<Error> errInvalidPathKept(Error::New("http: invalid character in file path"));
const Error& ErrInvalidPath = *errInvalidPathKept;

namespace {

Time modTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

class osFile : public HttpFile {
 public:
  osFile(int fd, std::string path, std::string name) : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}
  ~osFile() override { (void)Close(); }  // read only: nothing to lose

  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
    if (fd_ < 0) return {0, PathError("read", path_, EBADF)};
    if (n == 0) return {0, Error()};
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {0, PathError("read", path_, errno)};
      if (r == 0) return {0, ErrEOF};
      return {static_cast<size_t>(r), Error()};
    }
  }
  std::pair<int64_t, Error> Seek(int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) return {0, PathError("seek", path_, errno)};
    return {static_cast<int64_t>(r), Error()};
  }
  std::pair<FileInfo, Error> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {FileInfo(), PathError("stat", path_, errno)};
    FileInfo fi;
    fi.Name = name_;
    fi.Size = st.st_size;
    fi.ModTime = modTime(st);
    fi.IsDir = S_ISDIR(st.st_mode);
    regular_ = S_ISREG(st.st_mode) ? fd_ : -1;
    return {fi, Error()};
  }
  std::pair<std::vector<FileInfo>, Error> Readdir() override {
    std::vector<FileInfo> out;
    int dfd = ::dup(fd_);
    if (dfd < 0) return {out, PathError("readdirent", path_, errno)};
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      int e = errno;
      ::close(dfd);
      return {out, PathError("readdirent", path_, e)};
    }
    ::rewinddir(d);
    Error err;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno) err = PathError("readdirent", path_, errno);
        break;
      }
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), n.c_str(), &st, 0) != 0 &&
          ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone meanwhile
      }
      FileInfo fi;
      fi.Name = n;
      fi.Size = st.st_size;
      fi.ModTime = modTime(st);
      fi.IsDir = S_ISDIR(st.st_mode);
      out.push_back(std::move(fi));
    }
    ::closedir(d);
    return {out, err};
  }
  int RegularFd() override {
    if (regular_ == -2) {
      struct stat st;
      regular_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? fd_ : -1;
    }
    return fd_ >= 0 ? regular_ : -1;
  }
  Error Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return Error();
  }

 private:
  int fd_;
  int regular_ = -2;  // RegularFd once known from a stat (-2: not yet)
  std::string path_;
  std::string name_;
};

class dirFS : public FileSystem {
 public:
  explicit dirFS(std::string root) : root_(root.empty() ? "." : std::move(root)) {}
  std::pair<std::unique_ptr<HttpFile>, Error> Open(const std::string& name) override {
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
      return {nullptr, ErrInvalidPath};
    }
    std::string clean = utils::CleanPath("/" + name);
    std::string full = root_ + clean;
    // O_NONBLOCK: a FIFO or a device must not hold the thread until some
    // other program opens it (a regular file's reads do not change).
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == ENOTDIR) e = ENOENT;  // a parent is a regular file
      return {nullptr, PathError("open", full, e)};
    }
    return {std::make_unique<osFile>(fd, full, utils::PathBase(clean)), Error()};
  }

 private:
  std::string root_;
};

}  // namespace

bool IsNotExist(const Error& e) {
  if (!e) return false;
  if (e == ErrNotExist) return true;
  return e.Text().ends_with(": no such file or directory") || e.Text().ends_with(": not a directory");
}

bool IsPermission(const Error& e) {
  if (!e) return false;
  if (e == ErrPermission) return true;
  return e.Text().ends_with(": permission denied");
}

FileSystemPtr Dir(std::string root) { return std::make_shared<dirFS>(std::move(root)); }

}  // namespace ephgate::net
