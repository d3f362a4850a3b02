#pragma once
// File helpers: testing and creating paths, copying and writing files, reading
// a source line by line, choosing a free file name, rotating a log file through
// numbered copies, redirecting standard error and printing byte counts.
//
// Errors are the platform's ("stat /x: no such file or directory") unless a
// function says otherwise.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/io.h"
#include "utils/path_text.h"     // IWYU pragma: export
#include "utils/program_path.h"  // IWYU pragma: export

namespace ephgate::utils {

// True when the path's status can be read (file or directory, links followed).
bool FileIsExists(const std::string& path);
// (true, none) when the status can be read; (false, none) when the path does
// not exist; (false, the error) on any other failure.
std::pair<bool, Error> PathExists(const std::string& path);
// The size in bytes; (0, the error) on failure.
std::pair<int64_t, Error> FileSize(const std::string& path);
// Creates the directory and its missing parents (mode 0777 before the umask).
// True when that works or the directory already exists.
bool ForceCreatePath(const std::string& dir);
// Creates the directory part of a file path with its parents unless it exists.
Error ForceCreateFilePath(const std::string& file_path);
// The whole content of a file.
std::pair<Bytes, Error> ReadFile(const std::string& path);

// Copies a file into dst (created or emptied, mode 0666); returns the bytes
// copied. Copying a file onto itself is refused before anything is emptied.
std::pair<int64_t, Error> CopyFile(const std::string& src, const std::string& dst);
// Creates or empties the file (mode 0666) and writes everything the source
// gives into it in pieces of 1024 bytes; returns the bytes written. A read
// error returns the total so far, a write error the total before that write.
std::pair<int64_t, Error> NewFileFromReader(const std::string& path, IReader& src);

// Calls fn for each line of the source, without its "\n" or "\r\n" ending, with
// the line's index from 0; the last line counts even without an ending. A line
// longer than the 4096-byte buffer comes in consecutive pieces of at most 4096
// bytes, each with its own index. The bytes are valid only during the call.
// Result: the number of lines delivered at the end of the source; the index of
// the line for which fn returned false; the index reached and the error on a
// read error. A BufReader with a buffer of 4096 bytes or more is read directly.
using ReadLineFunc = std::function<bool(int64_t index, std::string_view line)>;
std::pair<int64_t, Error> ReadPerLine(IReader& src, const ReadLineFunc& fn);

// The path itself when no such file exists, else the first free name
// dir/name.N.ext for N = 1, 2, … (dir "." for a path without a directory).
std::string NewFileNameIfExistsThenIncSN(const std::string& path);

// Names reserved for files still being written: ".upload-", 24 upper-case
// hexadecimal digits, then suffix (".part", ".dir"). No upload may take one,
// and file listings neither show nor serve one.
std::string NewReservedTempName(std::string_view suffix);
// Whether one path element has the reserved form (any case of the digits,
// either suffix).
bool IsReservedTempName(std::string_view elem);

// Rotates a log file: path.99 → path.100 (replacing it), …, path.1 → path.2,
// then path → path.1. Nothing when the path does not exist. Failed renames of
// the numbered copies are counted and reported on standard error; a failed
// rename of the path itself is returned ("CheckRotateFile Rename: …").
Error CheckRotateFile(const std::string& path);

// Makes fd (and standard error) blocking and duplicates fd onto standard error.
// On failure writes "Failed to redirect stderr to file: …" to standard error
// and ends the process with exit status 1.
void RedirectStderr(int fd);
void RedirectStderr(const File& file);

// A byte count in the largest unit of 1024 it exceeds: "1.50 KB ", "3.00 GB "
// (two decimals and a trailing blank), else "%d B".
std::string HumanFilesizeU(uint64_t n);
// HumanFilesizeU of n taken as unsigned.
std::string HumanFilesize(int64_t n);

// A buffered reader over a source with ReadLine in the manner of the line
// readers of the platform. ReadPerLine uses it directly when its buffer is
// large enough, so bytes it has already buffered are not lost.
class BufReader : public IReader {
 public:
  explicit BufReader(IReader& src, size_t size = 4096);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override;

  struct Line {
    std::string_view bytes;  // valid until the next call
    bool is_prefix = false;  // the line goes on in the next call
    Error err;               // ErrEOF at the end, with empty bytes
  };
  // The next line without its "\n" or "\r\n"; a line that does not fit the
  // buffer comes in buffer-sized pieces with is_prefix set.
  Line ReadLine();

  size_t Size() const { return buf_.size(); }

 private:
  // Reads more from the source into the buffer (once); keeps a source error.
  void fill();

  IReader& src_;
  std::string buf_;
  size_t r_ = 0, w_ = 0;
  Error err_;
};

}  // namespace ephgate::utils
