#pragma once
// A rooted file system for the file handler: open a slash-separated name,
// cleaned as an absolute path, below one directory; read, seek, status and
// directory entries. Tests put their own file systems behind the interface.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace ephgate::net {

struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  Time ModTime;
  bool IsDir = false;
};

class HttpFile : public IReader, public ICloser {
 public:
  // Moves the offset (whence 0 start, 1 current, 2 end); the new offset.
  virtual std::pair<int64_t, Error> Seek(int64_t offset, int whence) = 0;
  virtual std::pair<FileInfo, Error> Stat() = 0;
  // All entries of a directory; on a failure the entries read before it.
  virtual std::pair<std::vector<FileInfo>, Error> Readdir() = 0;
  // The descriptor of an open regular file of the platform, from which the
  // server may send by sendfile (at offsets of its own: the file's offset
  // does not move); -1 when there is none.
  virtual int RegularFd() { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // May wait for the disk or network storage: the file handler calls it
  // on a handler task, never on an I/O thread.
  virtual std::pair<std::unique_ptr<HttpFile>, Error> Open(const std::string& name) = 0;
};
using FileSystemPtr = std::shared_ptr<FileSystem>;

// What an error of a file system means for an answer. The operating system's
// texts decide ("... no such file or directory", "... not a directory",
// "... permission denied"); file systems of our own use ErrNotExist and
// ErrPermission or the same texts.
extern const Error& ErrNotExist;    // "file does not exist"
extern const Error& ErrPermission;  // "permission denied"
// A name no file can have here (a backslash or NUL): the request is bad.
extern const Error& ErrInvalidPath;  // "http: invalid character in file path"
bool IsNotExist(const Error& e);
bool IsPermission(const Error& e);

// The directory file system of the platform under root. Names holding "\0"
// or a backslash are refused; a parent that is a regular file counts as not
// existing. Symbolic links are followed, as the platform does. Files are
// opened without waiting (a FIFO does not wait for its writer), and serve
// the bytes fstat counts.
FileSystemPtr Dir(std::string root);

}  // namespace ephgate::net
