#include "utils/file_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::utils {
namespace {

// Creates path and its missing parents; on failure also gives the errno.
// Works from the deepest existing ancestor down, without recursion.
std::pair<Error, int> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {Error(), 0};
    return {PathError("mkdir", path, ENOTDIR), ENOTDIR};
  }
  // No parent of a name the system cannot take is worth creating.
  if (errno == ENAMETOOLONG) return {PathError("mkdir", path, ENAMETOOLONG), ENAMETOOLONG};
  std::vector<size_t> missing = {path.size()};  // lengths of the prefixes to create, deepest first
  size_t len = path.size();
  for (;;) {
    size_t i = len;
    while (i > 0 && path[i - 1] == '/') i--;
    size_t j = i;
    while (j > 0 && path[j - 1] != '/') j--;
    if (j <= 1) break;
    len = j - 1;
    const std::string parent = path.substr(0, len);
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {PathError("mkdir", parent, ENOTDIR), ENOTDIR};
      break;
    }
    missing.push_back(len);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string dir = path.substr(0, *it);
    if (::mkdir(dir.c_str(), mode) != 0) {
      const int e = errno;
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made by someone else meanwhile
      return {PathError("mkdir", dir, e), e};
    }
  }
  return {Error(), 0};
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return PathError("rename", from + " " + to, err);
}

bool setBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  if ((fl & O_NONBLOCK) == 0) return true;
  return ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

}  // namespace

bool FileIsExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error()};
  const int e = errno;
  if (e == ENOENT) return {false, Error()};
  return {false, PathError("stat", path, e)};
}

std::pair<int64_t, Error> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, PathError("stat", path, errno)};
  return {int64_t(st.st_size), Error()};
}

bool ForceCreatePath(const std::string& dir) {
  auto [err, code] = mkdirAll(dir, 0777);
  return !err || code == EEXIST;
}

Error ForceCreateFilePath(const std::string& file_path) {
  const std::string dir = ExtractFilePath(file_path);
  if (PathExists(dir).first) return Error();
  return mkdirAll(dir, 0777).first;
}

std::pair<Bytes, Error> ReadFile(const std::string& path) { return ephgate::ReadFile(path); }

std::pair<int64_t, Error> CopyFile(const std::string& src, const std::string& dst) {
  auto [in, err] = File::Open(src);
  if (err) return {0, err};
  // Creating the destination empties it, so a copy onto the source itself
  // (the same name, or another link to the same file) would lose its content.
  struct stat sst, dst_st;
  if (::fstat(in->Fd(), &sst) == 0 && ::stat(dst.c_str(), &dst_st) == 0 && sst.st_dev == dst_st.st_dev &&
      sst.st_ino == dst_st.st_ino) {
    return {0, Errorf("CopyFile %s %s: source and destination are the same file", src, dst)};
  }
  auto [out, oerr] = File::Create(dst, 0666);
  if (oerr) return {0, oerr};
  auto [n, cerr] = Copy(*out, *in);
  const int64_t copied = n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n);
  Error close_err = out->Close();
  if (cerr) return {copied, cerr};
  return {copied, close_err};
}

std::pair<int64_t, Error> NewFileFromReader(const std::string& path, IReader& src) {
  auto [f, err] = File::Create(path, 0666);
  if (err) return {0, err};
  uint8_t buf[1024];
  int64_t total = 0;
  for (;;) {
    auto [n, rerr] = src.Read(buf, sizeof buf);
    if (n > sizeof buf) n = sizeof buf;  // a reader may not claim more than it was given room for
    // Bytes delivered together with an error (also the end) are written first.
    if (n > 0) {
      auto [w, werr] = f->Write(buf, n);
      if (werr) return {total, werr};
      total += int64_t(w);
    }
    if (rerr == ErrEOF) break;
    if (rerr) return {total, rerr};
  }
  return {total, f->Close()};
}

// ---- BufReader ----

BufReader::BufReader(IReader& src, size_t size) : src_(src), buf_(size < 16 ? 16 : size, '\0') {}

void BufReader::fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size() || err_) return;
  // A source that keeps giving nothing without an error is given up on.
  for (int i = 0; i < 100; i++) {
    const size_t room = buf_.size() - w_;
    auto [n, e] = src_.Read(reinterpret_cast<uint8_t*>(buf_.data() + w_), room);
    w_ += n > room ? room : n;
    if (e) {
      err_ = e;
      return;
    }
    if (n > 0) return;
  }
  err_ = Error::New("multiple Read calls return no data or error");
}

std::pair<size_t, Error> BufReader::Read(uint8_t* p, size_t n) {
  if (n == 0) return {0, Error()};
  if (r_ == w_) {
    if (err_) return {0, err_};
    if (n >= buf_.size()) {
      // Large reads go straight to the source.
      auto [got, e] = src_.Read(p, n);
      if (e) err_ = e;
      return {got > n ? n : got, got > 0 ? Error() : e};
    }
    r_ = w_ = 0;
    fill();
    if (r_ == w_) return {0, err_};
  }
  const size_t k = std::min(n, w_ - r_);
  std::memcpy(p, buf_.data() + r_, k);
  r_ += k;
  return {k, Error()};
}

BufReader::Line BufReader::ReadLine() {
  std::string_view line;
  bool full = false;
  size_t s = 0;  // bytes already searched for a line end
  for (;;) {
    const std::string_view avail(buf_.data() + r_ + s, w_ - r_ - s);
    const size_t i = avail.find('\n');
    if (i != std::string_view::npos) {
      line = std::string_view(buf_.data() + r_, s + i + 1);
      r_ += s + i + 1;
      break;
    }
    if (err_) {
      line = std::string_view(buf_.data() + r_, w_ - r_);
      r_ = w_;
      // The error stays and ends the next call, after the last line.
      if (line.empty()) return Line{{}, false, err_};
      return Line{line, false, Error()};
    }
    if (w_ - r_ >= buf_.size()) {
      full = true;
      line = std::string_view(buf_.data() + r_, w_ - r_);
      r_ = w_;
      break;
    }
    s = w_ - r_;
    fill();
  }
  if (full) {
    // A "\r\n" may straddle the buffer's end: keep the '\r' for the next call.
    if (!line.empty() && line.back() == '\r') {
      r_--;
      line.remove_suffix(1);
    }
    return Line{line, true, Error()};
  }
  size_t drop = 1;
  if (line.size() > 1 && line[line.size() - 2] == '\r') drop = 2;
  line.remove_suffix(drop);
  return Line{line, false, Error()};
}

std::pair<int64_t, Error> ReadPerLine(IReader& src, const ReadLineFunc& fn) {
  std::optional<BufReader> own;
  BufReader* br = dynamic_cast<BufReader*>(&src);
  if (br == nullptr || br->Size() < 4096) {
    own.emplace(src, 4096);
    br = &*own;
  }
  int64_t i = 0;
  for (;;) {
    BufReader::Line line = br->ReadLine();
    if (line.err) {
      if (line.err == ErrEOF) return {i, Error()};
      return {i, line.err};
    }
    if (!fn(i, line.bytes)) return {i, Error()};
    i++;
  }
}

std::string NewFileNameIfExistsThenIncSN(const std::string& path) {
  if (!FileIsExists(path)) return path;
  std::string dir = ExtractFilePath(path);
  if (dir != "/") dir += "/";
  const std::string base = PathBase(path);
  const std::string name = DeleteFileNameExt(base);
  const std::string ext = PathExt(base);
  for (uint64_t n = 1;; n++) {
    std::string candidate = dir + name + "." + std::to_string(n) + ext;
    if (!FileIsExists(candidate)) return candidate;
  }
}

namespace {
constexpr std::string_view kReservedPrefix = ".upload-";
constexpr size_t kReservedDigits = 24;
}  // namespace

std::string NewReservedTempName(std::string_view suffix) {
  return std::string(kReservedPrefix) + RandHexString(kReservedDigits) + std::string(suffix);
}

bool IsReservedTempName(std::string_view elem) {
  if (elem.size() <= kReservedPrefix.size() + kReservedDigits ||
      elem.substr(0, kReservedPrefix.size()) != kReservedPrefix)
    return false;
  for (char c : elem.substr(kReservedPrefix.size(), kReservedDigits))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  std::string_view suffix = elem.substr(kReservedPrefix.size() + kReservedDigits);
  return suffix == ".part" || suffix == ".dir";
}

Error CheckRotateFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error();
  int errcnt = 0;
  Error last;
  for (int n = 99; n >= 1; n--) {
    const std::string from = path + "." + std::to_string(n);
    const std::string to = path + "." + std::to_string(n + 1);
    if (!FileIsExists(from)) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      errcnt++;
      last = renameError(from, to, errno);
    }
  }
  if (errcnt > 0) {
    const std::string msg = Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n", NowString(), errcnt, last);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
  }
  const std::string first = path + ".1";
  if (::rename(path.c_str(), first.c_str()) != 0) {
    return Errorf("CheckRotateFile Rename: %s\n", renameError(path, first, errno));
  }
  return Error();
}

void RedirectStderr(int fd) {
  setBlocking(fd);
  setBlocking(STDERR_FILENO);
  if (::dup2(fd, STDERR_FILENO) < 0) {
    const Error err = Error::New(ErrnoText(errno));
    const std::string msg =
        Sprintf("%s Failed to redirect stderr to file: %v\n", Now().Format("2006/01/02 15:04:05"), err);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

void RedirectStderr(const File& file) { RedirectStderr(file.Fd()); }

std::string HumanFilesizeU(uint64_t n) {
  struct Unit {
    double size;
    const char* format;
  };
  static constexpr Unit kUnits[] = {
      {1024.0 * 1024 * 1024 * 1024, "%.2f TB "},
      {1024.0 * 1024 * 1024, "%.2f GB "},
      {1024.0 * 1024, "%.2f MB "},
      {1024.0, "%.2f KB "},
  };
  const double v = double(n);
  for (const Unit& u : kUnits) {
    const double q = v / u.size;
    if (q > 1) return Sprintf(u.format, q);
  }
  return Sprintf("%d B", n);
}

std::string HumanFilesize(int64_t n) { return HumanFilesizeU(uint64_t(n)); }

}  // namespace ephgate::utils
