#pragma once
// Readers, writers and files.
//
// IReader::Read fills up to n bytes and returns how many; at the end of the
// data it returns (0, ErrEOF). A reader may return fewer bytes than asked.
// IWriter::Write writes all n bytes or returns an error with the count written.
// Errors of the operating system read like "open /x/y: no such file or
// directory": the operation, the path and the lower-case errno text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/error.h"

namespace ephgate {

class IReader {
 public:
  virtual ~IReader() = default;
  virtual std::pair<size_t, Error> Read(uint8_t* p, size_t n) = 0;
};

class IWriter {
 public:
  virtual ~IWriter() = default;
  virtual std::pair<size_t, Error> Write(const uint8_t* p, size_t n) = 0;
};

class ICloser {
 public:
  virtual ~ICloser() = default;
  virtual Error Close() = 0;
};

// The errno text in the lower-case form ("no such file or directory").
std::string ErrnoText(int err);
// "op path: errno text", or "op: errno text" without a path.
Error PathError(std::string_view op, std::string_view path, int err);

// Reads r to its end. Reaching the end is success; any other error is
// returned with what was read so far.
std::pair<Bytes, Error> ReadAll(IReader& r);
// Copies src into dst until src ends; returns the bytes copied.
std::pair<uint64_t, Error> Copy(IWriter& dst, IReader& src);

// A file descriptor with read, write and close. Not safe to close while
// another task still uses the file; reads and writes themselves are plain
// system calls (interrupted calls are repeated).
class File : public IReader, public IWriter, public ICloser {
 public:
  // Open flags, combined with |: exactly one of OpenRead, OpenWrite, OpenReadWrite,
  // plus any of the others.
  static constexpr int OpenRead = 0;
  static constexpr int OpenWrite = 1;
  static constexpr int OpenReadWrite = 2;
  static constexpr int OpenAppend = 1 << 3;    // every write goes to the end
  static constexpr int OpenCreate = 1 << 4;    // create when missing (with `perm`)
  static constexpr int OpenExcl = 1 << 5;      // with OpenCreate: the file must not exist
  static constexpr int OpenTruncate = 1 << 6;  // empty it on open
  static constexpr int OpenSync = 1 << 7;

  // Opens for reading.
  static std::pair<std::unique_ptr<File>, Error> Open(const std::string& path);
  // Opens for reading and writing, created or emptied.
  static std::pair<std::unique_ptr<File>, Error> Create(const std::string& path, uint32_t perm = 0666);
  // Opens with the flags above; perm (reduced by the umask) applies when the file is created.
  static std::pair<std::unique_ptr<File>, Error> OpenFile(const std::string& path, int flags, uint32_t perm = 0666);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;  // closes the descriptor if still open

  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override;
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override;
  std::pair<size_t, Error> WriteString(std::string_view s) {
    return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Closing twice gives "close <path>: file already closed"; so does any
  // other operation on a closed file.
  Error Close() override;
  Error Sync();
  // Moves the offset (whence: 0 from the start, 1 from the current offset,
  // 2 from the end); returns the new offset.
  std::pair<int64_t, Error> Seek(int64_t offset, int whence);
  // Size in bytes now.
  std::pair<int64_t, Error> Size() const;

  const std::string& Name() const { return path_; }
  int Fd() const { return fd_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error closedError(const char* op) const;

  int fd_;
  std::string path_;
};

// Whole-file helpers. WriteFile creates or empties the file (perm applies when
// it is created) and reports a failed close.
std::pair<Bytes, Error> ReadFile(const std::string& path);
Error WriteFile(const std::string& path, std::string_view data, uint32_t perm = 0644);
Error WriteFile(const std::string& path, const Bytes& data, uint32_t perm = 0644);

// An in-memory reader and writer: Write appends, Read consumes from the front.
// Not thread-safe.
class BytesBuffer : public IReader, public IWriter {
 public:
  BytesBuffer() = default;
  explicit BytesBuffer(ephgate::Bytes initial) : buf_(std::move(initial)) {}
  explicit BytesBuffer(std::string_view initial) : buf_(initial.begin(), initial.end()) {}

  // (0, ErrEOF) once everything was read, unless n is 0.
  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override;
  // Never fails.
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override;
  void WriteString(std::string_view s);
  void WriteByte(uint8_t b);

  // The unread bytes; valid until the buffer is next changed.
  std::span<const uint8_t> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  std::string String() const {
    return Len() ? std::string(reinterpret_cast<const char*>(buf_.data()) + off_, Len()) : std::string();
  }
  size_t Len() const { return buf_.size() - off_; }
  void Reset() {
    buf_.clear();
    off_ = 0;
  }
  // Moves the unread bytes out; the buffer is empty afterwards.
  ephgate::Bytes Take();

 private:
  ephgate::Bytes buf_;
  size_t off_ = 0;
};

}  // namespace ephgate
