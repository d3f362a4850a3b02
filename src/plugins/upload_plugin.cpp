#include "plugins/upload_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "logging/ilogger.h"
#include "net/http/go_mux.h"
#include "net/http/multipart_reader.h"
#include "net/http/rec.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "utils/file_path.h"
#include "utils/log_text.h"
#include "utils/obj_factory.h"
#include "utils/service_files.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr int kMaxNumbered = 1000000;

Error sysError(const std::string& op, const std::string& path, int e) {
  return Error::New(op + " " + path + ": " + std::strerror(e));
}

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Error writeAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Error();
}

// An upload's data while it arrives: a file without a name (O_TMPFILE) in a
// directory, linked into place through /proc/self/fd once it is complete.
// Where the file system has no O_TMPFILE, the file lives in a private
// directory (mode 0700, a reserved name) of its own. Either way no client
// can reach the data by a name before it is placed, and data never placed
// vanishes with the object.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { removePrivateDir(); }

  Error Create(int dirfd, const std::string& shownDir) {
    shown_ = shownDir;
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = Fd(fd);
      return Error();
    }
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it.
    if (errno != EOPNOTSUPP && errno != EISDIR) return sysError("open", shownDir, errno);
    for (int tries = 0; tries < 16; tries++) {
      std::string name = utils::NewReservedTempName(".dir");
      if (::mkdirat(dirfd, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return sysError("mkdir", shownDir + name, errno);
      }
      dirfd_ = dirfd;
      privName_ = name;
      int d = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) return sysError("open", shownDir + name, errno);
      priv_ = Fd(d);
      fd = ::openat(d, kDataName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) return sysError("open", shownDir + name + "/" + kDataName, errno);
      fd_ = Fd(fd);
      return Error();
    }
    return Error::New("open " + shownDir + ": no free temporary name");
  }
  Error Truncate() {
    if (::ftruncate(fd_.get(), 0) != 0) return sysError("truncate", shown_, errno);
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return sysError("seek", shown_, errno);
    return Error();
  }
  Error Write(const uint8_t* p, size_t n) { return writeAll(fd_.get(), p, n, shown_); }
  // Copies the content of fd (from its start) into this file.
  Error CopyFrom(int fd, const std::string& shownSrc) {
    std::vector<uint8_t> buf(kChunk);
    off_t off = 0;
    for (;;) {
      ssize_t k = ::pread(fd, buf.data(), buf.size(), off);
      if (k < 0) {
        if (errno == EINTR) continue;
        return sysError("read", shownSrc, errno);
      }
      if (k == 0) return Error();
      if (Error err = Write(buf.data(), static_cast<size_t>(k))) return err;
      off += k;
    }
  }
  // Places the file under leaf in dirfd, replacing what is there: linked to
  // a reserved name first (no upload may take one), then renamed over leaf,
  // so the name always holds a whole file, the old or this one.
  int ReplaceAt(int dirfd, const std::string& leaf) {
    for (int tries = 0; tries < 16; tries++) {
      const std::string name = utils::NewReservedTempName(".part");
      int e = linkAt(dirfd, name);
      if (e == EEXIST) continue;
      if (e != 0) return e;
      if (::renameat(dirfd, name.c_str(), dirfd, leaf.c_str()) != 0) {
        e = errno;
        (void)::unlinkat(dirfd, name.c_str(), 0);
        return e;
      }
      return 0;
    }
    return EEXIST;
  }
  // Gives the file the name leaf in dirfd unless that name exists.
  int LinkTo(int dirfd, const std::string& leaf) { return linkAt(dirfd, leaf); }
  int fd() const { return fd_.get(); }
  bool open() const { return static_cast<bool>(fd_); }

 private:
  static constexpr const char* kDataName = "data";

  int linkAt(int dirfd, const std::string& leaf) const {
    int rc;
    if (priv_) {
      rc = ::linkat(priv_.get(), kDataName, dirfd, leaf.c_str(), 0);
    } else {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      rc = ::linkat(AT_FDCWD, self.c_str(), dirfd, leaf.c_str(), AT_SYMLINK_FOLLOW);
    }
    return rc == 0 ? 0 : errno;
  }
  // The private directory goes with the object: the data has its name by
  // then, or is not wanted. The data is closed first, since some file
  // systems (FUSE) keep an open file that is unlinked under a hidden name.
  void removePrivateDir() {
    if (privName_.empty()) return;
    fd_.reset();
    if (priv_) (void)::unlinkat(priv_.get(), kDataName, 0);
    priv_.reset();
    (void)::unlinkat(dirfd_, privName_.c_str(), AT_REMOVEDIR);
    privName_.clear();
  }

  int dirfd_ = -1;
  std::string privName_;
  Fd priv_;
  std::string shown_;
  Fd fd_;
};

// Where a name lands: the directory below the root that holds its last
// element, entered element by element without following links.
struct Target {
  Fd dir;
  std::string leaf;
};

// The directory part of the root text ("" for the working directory) and the
// rest of it, which joins the name's first element.
std::pair<std::string, std::string> splitRoot(const std::string& home) {
  size_t slash = home.rfind('/');
  if (slash == std::string::npos) return {"", home};
  return {home.substr(0, slash + 1), home.substr(slash + 1)};
}

// Opens the root's directory, making it when missing (it is the operator's
// own path, so links in it are followed).
std::pair<Fd, Error> openRootDir(const std::string& baseDir) {
  const std::string dir = baseDir.empty() ? "." : baseDir;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    utils::ForceCreatePath(dir);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return {Fd(), sysError("open", dir, errno)};
  return {Fd(fd), Error()};
}

// Walks rest + name from the root directory, making missing directories.
std::pair<Target, Error> openTarget(int rootfd, const std::string& baseDir, const std::string& rest,
                                    const std::string& name) {
  Target t;
  std::vector<std::string> elems;
  const std::string rel = rest + name;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) elems.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  if (elems.empty() || rel.back() == '/')
    return {std::move(t), Error::New("open " + baseDir + rel + ": is a directory")};
  t.leaf = elems.back();
  elems.pop_back();
  int cur = ::dup(rootfd);
  if (cur < 0) return {std::move(t), sysError("open", baseDir, errno)};
  Fd curFd(cur);
  std::string shown = baseDir;
  for (const auto& e : elems) {
    shown += e + "/";
    if (::mkdirat(curFd.get(), e.c_str(), 0777) != 0 && errno != EEXIST)
      return {std::move(t), sysError("mkdir", shown, errno)};
    int next = ::openat(curFd.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e2 = errno;
      // ELOOP and ENOTDIR: the element is a link or a file.
      return {std::move(t), sysError("open", shown, e2 == ELOOP ? ENOTDIR : e2)};
    }
    curFd = Fd(next);
  }
  t.dir = std::move(curFd);
  return {std::move(t), Error()};
}

// tryPlace's answer for a name the service itself reads.
constexpr int kOwnFile = -1;

// An upload aimed at a file the service itself reads (its log configuration,
// plugin lists, token file) would let a client choose its settings.
void refuseOwnFile(net::ResponseWriter& w, const std::string& plugId, const std::string& full) {
  logging::DefaultILogger()->WarnTypef(plugId, "拒绝覆盖服务自身读取的文件:%s", utils::LogText(full));
  net::HttpError(w, Sprintf("不允许覆盖服务自身读取的文件(%s)", full), 403);
}

// "name.N.ext" of a last element: N before the extension.
std::string numberedLeaf(const std::string& leaf, int n) {
  size_t dot = leaf.rfind('.');
  if (dot == std::string::npos) return leaf + "." + std::to_string(n);
  return leaf.substr(0, dot) + "." + std::to_string(n) + leaf.substr(dot);
}

// The "existsflag" query rule: absent or empty gives def, a decimal 32-bit
// value that value, any other text 0.
int existsFlag(net::Request& r, int def) {
  std::string v = r.Query().Get("existsflag");
  if (v.empty()) return def;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || !end || *end != 0 || n < INT32_MIN || n > INT32_MAX) return 0;
  if (!(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '+' || v[0] == '-')) return 0;
  return static_cast<int>(n);
}

void formFailed(net::ResponseWriter& w, const Error& err) {
  net::HttpError(w, Sprintf("解析MultiPartForm出现异常:%s", err.Text()), 503);
}

void storeFailed(net::ResponseWriter& w, const Error& err) {
  net::HttpError(w, Sprintf("存储文件异常:%s", err.Text()), 503);
}

// Answers the refusal of a name; false when it is refused.
bool nameAllowed(net::ResponseWriter& w, const std::string& name, const std::string& home) {
  const std::string refusal = CheckUploadName(name, home);
  if (refusal.empty()) return true;
  net::HttpError(w, refusal, 503);
  return false;
}

// Reads the current part to its end, handing each piece to take, which
// answers its own refusal by returning false. A failed read is answered as a
// form that cannot be parsed. False: the request is answered.
template <class Take>
bool readPart(net::MultipartReader& mr, std::vector<uint8_t>& buf, net::ResponseWriter& w, Take take) {
  for (;;) {
    auto [n, err] = mr.Read(buf.data(), buf.size());
    if (n > 0 && !take(buf.data(), n)) return false;
    if (err == ErrEOF) return true;
    if (err) {
      formFailed(w, err);
      return false;
    }
  }
}

// One upload while it is served: the form read, its file part kept in a
// temporary file, the names chosen, the file placed. Each step answers the
// request itself when it ends it (returns false).
class Upload {
 public:
  Upload(const UploadSettings& cfg, net::ResponseWriter& w) : cfg_(cfg), w_(w), buf_(kChunk) {
    std::tie(baseDir_, rest_) = splitRoot(cfg.home);
  }

  // Reads the whole form: the text fields, and the file of the first
  // "upfile" part, else of the first "file" part.
  bool ReadForm(IReader& body, const std::string& boundary) {
    net::MultipartReader mr(body, boundary);
    for (;;) {
      auto [part, perr] = mr.NextPart();
      if (perr == ErrEOF) break;
      if (perr) {
        formFailed(w_, perr);
        return false;
      }
      for (const auto& [k, vals] : part.Header.Entries())
        for (const auto& v : vals) valueBytes_ += static_cast<int64_t>(k.size() + v.size());
      if (!part.IsFile()) {
        if (!readField(mr, part.FormName)) return false;
        continue;
      }
      const int rank = part.FormName == "upfile" ? 2 : part.FormName == "file" ? 1 : 0;
      if (rank <= chosen_) {
        if (!skipPart(mr)) return false;
        continue;
      }
      if (!startFile()) return false;
      chosen_ = rank;
      clientName_ = part.FileName;
      if (!readFile(mr)) return false;
    }
    if (chosen_ == 0) {
      net::HttpError(w_, Sprintf("没有指定上传文件(%s)参数", "upfile"), 503);
      return false;
    }
    return true;
  }

  // The stored name: the query's, else the first "filename" field (a random
  // one when that is empty), else the client's file name; it and the copy's
  // name are checked.
  bool ChooseNames(const std::string& queryName) {
    stored_ = queryName;
    if (stored_.empty()) {
      if (!filenames_.empty()) {
        stored_ = filenames_[0];
        if (stored_.empty()) stored_ = utils::RandHexString(24) + ".tmp";
      } else {
        stored_ = clientName_;
      }
    }
    if (!copyfile_.empty()) copyfile_ = plugin::ReplacePlaceholderForFileName(copyfile_);
    return nameAllowed(w_, stored_, cfg_.home) && (copyfile_.empty() || nameAllowed(w_, copyfile_, cfg_.home));
  }

  // Places the file under the stored name, then the copy, and answers. A
  // name that exists is replaced, or with existsFlag 0 the first free
  // numbered name is taken.
  void Place(int existsFlag) {
    const std::string& home = cfg_.home;
    std::string full = home + stored_;
    auto [target, terr] = openTarget(rootFd_.get(), baseDir_, rest_, stored_);
    if (terr) return storeFailed(w_, terr);
    // The copy's place is found before anything is placed, so that a refused
    // copy leaves nothing behind; a copy that cannot be placed is not reported.
    std::pair<Target, Error> copyTarget;
    if (!copyfile_.empty()) copyTarget = openTarget(rootFd_.get(), baseDir_, rest_, copyfile_);
    if (!copyfile_.empty() && !copyTarget.second &&
        utils::IsServiceReadFile(copyTarget.first.dir.get(), copyTarget.first.leaf))
      return refuseOwnFile(w_, cfg_.plugId, home + copyfile_);

    // A mount point below the root: the file is copied into the target's
    // directory first, so that the final step stays a rename or a link.
    TempFile local;
    TempFile* src = &tmp_;
    auto tryPlace = [&](const std::string& leaf, bool replace) -> int {
      if (utils::IsServiceReadFile(target.dir.get(), leaf)) return kOwnFile;
      auto op = [&](TempFile& f) {
        return replace ? f.ReplaceAt(target.dir.get(), leaf) : f.LinkTo(target.dir.get(), leaf);
      };
      int e = op(*src);
      if (e == EXDEV && src == &tmp_) {
        if (local.Create(target.dir.get(), "") || local.CopyFrom(tmp_.fd(), full)) return EXDEV;
        src = &local;
        e = op(*src);
      }
      return e;
    };
    int e = tryPlace(target.leaf, false);
    if (e == EEXIST && existsFlag != 0) {
      e = tryPlace(target.leaf, true);
    } else if (e == EEXIST) {
      for (int n = 1; n <= kMaxNumbered && e == EEXIST; n++) {
        std::string leaf = numberedLeaf(target.leaf, n);
        e = tryPlace(leaf, false);
        if (e == 0) {
          full = full.substr(0, full.size() - target.leaf.size()) + leaf;
          stored_ = full.compare(0, home.size(), home) == 0 ? full.substr(home.size()) : full;
          target.leaf = leaf;
        } else if (e == kOwnFile) {
          full = full.substr(0, full.size() - target.leaf.size()) + leaf;
        }
      }
    }
    if (e == kOwnFile) return refuseOwnFile(w_, cfg_.plugId, full);
    if (e != 0) return storeFailed(w_, sysError("open", full, e));
    const int dataFd = src->fd();

    if (!copyfile_.empty() && !copyTarget.second) {
      const Target& ct = copyTarget.first;
      TempFile copy;
      if (!copy.Create(ct.dir.get(), "") && !copy.CopyFrom(dataFd, full)) (void)copy.ReplaceAt(ct.dir.get(), ct.leaf);
    }
    answer(dataFd, full);
  }

 private:
  // Counts n more bytes of the text fields against their allowance.
  bool countField(size_t n) {
    valueBytes_ += static_cast<int64_t>(n);
    if (valueBytes_ <= cfg_.maxSize) return true;
    formFailed(w_, net::ErrMessageTooLarge);
    return false;
  }

  bool readField(net::MultipartReader& mr, const std::string& formName) {
    std::string value;
    const bool read = readPart(mr, buf_, w_, [&](const uint8_t* p, size_t n) {
      if (!countField(n)) return false;
      value.append(reinterpret_cast<const char*>(p), n);
      return true;
    });
    // countField(0): the part's headers alone may pass the allowance.
    if (!read || !countField(0)) return false;
    if (formName == "filename") filenames_.push_back(value);
    if (formName == "copyfile" && !haveCopy_) {
      copyfile_ = value;
      haveCopy_ = true;
    }
    return true;
  }

  // A file part not used: read past it, counted like the text fields, so
  // that a client cannot keep the handler reading without end.
  bool skipPart(net::MultipartReader& mr) {
    return countField(0) && readPart(mr, buf_, w_, [&](const uint8_t*, size_t n) { return countField(n); });
  }

  // The temporary file for the chosen part: made at the first, emptied for
  // a later one that wins.
  bool startFile() {
    if (tmp_.open()) {
      if (Error terr = tmp_.Truncate()) {
        storeFailed(w_, terr);
        return false;
      }
      return true;
    }
    if (!rootFd_) {
      auto [fd, oerr] = openRootDir(baseDir_);
      if (oerr) {
        storeFailed(w_, oerr);
        return false;
      }
      rootFd_ = std::move(fd);
    }
    if (Error cerr = tmp_.Create(rootFd_.get(), baseDir_.empty() ? "./" : baseDir_)) {
      storeFailed(w_, cerr);
      return false;
    }
    return true;
  }

  bool readFile(net::MultipartReader& mr) {
    int64_t fileSize = 0;
    return readPart(mr, buf_, w_, [&](const uint8_t* p, size_t n) {
      fileSize += static_cast<int64_t>(n);
      if (cfg_.maxUploadSize > 0 && fileSize > cfg_.maxUploadSize) {
        net::HttpError(w_, Sprintf("上传文件超过大小限制(%d)", cfg_.maxUploadSize), 413);
        return false;
      }
      if (Error werr = tmp_.Write(p, n)) {
        storeFailed(w_, werr);
        return false;
      }
      return true;
    });
  }

  void answer(int dataFd, const std::string& full) {
    struct stat st{};
    int64_t size = ::fstat(dataFd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    AnyList names;
    for (const auto& n : filenames_) names.push_back(Any(n));
    logging::DefaultILogger()->InfoTypef(cfg_.plugId, "存储文件:%s, 文件大小:%d, filenames:%s", utils::LogText(full),
                                         size, utils::LogText(Sprintf("%v", names)));
    net::ResponseJSONValues(&w_, "filename", stored_, "filesize", size, "fullname", full);
  }

  const UploadSettings& cfg_;
  net::ResponseWriter& w_;
  std::string baseDir_, rest_;
  std::vector<uint8_t> buf_;
  Fd rootFd_;
  TempFile tmp_;
  int chosen_ = 0;  // 2: "upfile", 1: "file"
  std::string clientName_;
  std::vector<std::string> filenames_;
  std::string copyfile_;
  bool haveCopy_ = false;
  int64_t valueBytes_ = 0;
  std::string stored_;
};

}  // namespace

namespace {

// NUL, another control byte or DEL: in a file name it would put terminal
// escapes into every listing of the directory.
bool controlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

std::string CheckUploadName(const std::string& name, const std::string& home) {
  bool bad = name.empty() || std::any_of(name.begin(), name.end(), controlByte);
  if (!bad && home.empty() && name[0] == '/') bad = true;
  if (!bad) {
    size_t i = 0;
    while (i <= name.size()) {
      size_t j = name.find_first_of("/\\", i);
      if (j == std::string::npos) j = name.size();
      const std::string_view elem = std::string_view(name).substr(i, j - i);
      if (elem == ".." || utils::IsReservedTempName(elem)) {
        bad = true;
        break;
      }
      i = j + 1;
    }
  }
  if (!bad) return "";
  std::string shown = name;
  std::replace_if(shown.begin(), shown.end(), controlByte, '?');
  return Sprintf("非法的文件名(%s)", shown);
}

struct NetHttpUploadPlg::Core {
  mutable std::mutex mu;
  UploadSettings s;

  UploadSettings Snapshot() const {
    std::lock_guard lk(mu);
    return s;
  }
  void Serve(net::ResponseWriter& w, net::Request& r);
};

void NetHttpUploadPlg::Core::Serve(net::ResponseWriter& w, net::Request& r) {
  const UploadSettings cfg = Snapshot();
  if (cfg.allowCross) net::AllowCrossAccessSet(&w);
  // A name given in the query is checked before the body is looked at.
  const std::string qname = r.Query().Get("filename");
  if (!qname.empty() && !nameAllowed(w, qname, cfg.home)) return;
  auto [boundary, berr] = net::FormDataBoundary(r.Header.Get("Content-Type"));
  if (berr) return formFailed(w, berr);
  Upload up(cfg, w);
  if (up.ReadForm(r.Body(), boundary) && up.ChooseNames(qname)) up.Place(existsFlag(r, cfg.defExistsFlag));
}

NetHttpUploadPlg::NetHttpUploadPlg() : core_(std::make_shared<Core>()), paths_("") {}

void NetHttpUploadPlg::SetPlugID(const std::string& id) {
  PlgBase::SetPlugID(id);
  paths_.SetOwner(id);
  std::lock_guard lk(core_->mu);
  core_->s.plugId = id;
}

UploadSettings NetHttpUploadPlg::Settings() const { return core_->Snapshot(); }

std::string NetHttpUploadPlg::Pattern() const {
  std::lock_guard lk(core_->mu);
  return pattern;
}

Error NetHttpUploadPlg::ReloadConf(const value::SuperValue& conf) {
  if (!conf) return Error();
  std::string newPattern, oldPattern;
  bool refused = false;
  {
    std::lock_guard lk(core_->mu);
    conf.CheckExistsStrFunc("http-allow-cross-access",
                            [&](const std::string& v) { core_->s.allowCross = utils::TryStrToBool(v, false); });
    conf.CheckStrFunc("pattern", [&](const std::string& v) {
      if (v != pattern) {
        oldPattern = pattern;
        newPattern = v;
        pattern = v;
      }
    });
    conf.CheckStrFunc("root", [&](const std::string& v) { core_->s.home = v; });
    conf.CheckExistsIntFunc("max-upload-size", [&](int64_t v) {
      if (v >= 0) core_->s.maxUploadSize = v;
    });
    // Without a root, uploads would land in the working directory, where the
    // service's own files lie: the plugin does not start until it has one.
    if (!newPattern.empty() && core_->s.home.empty()) {
      pattern = oldPattern;
      newPattern.clear();
      refused = true;
    }
  }
  if (refused) {
    const std::string msg =
        Sprintf("上传插件[%s]没有指定root, 拒绝启动(写入工作目录请指定\"root\":\"./\")", GetPlugID());
    logging::DefaultILogger()->ErrTypef(GetPlugID(), "%s", msg);
    plugin::PlugWarningList().LogMsg("%s", msg);
    return Error::New(msg);
  }
  if (!newPattern.empty()) {
    net::CheckDefaultHttpServeMux();
    if (!oldPattern.empty()) paths_.Unregister(oldPattern);
    std::shared_ptr<Core> core = core_;
    // The body streams from the connection into the file: an upload is never
    // held in memory, and its size is bounded here, not by the server.
    paths_.Register(newPattern,
                    net::StreamingBodyHandler([core](net::ResponseWriter& w, net::Request& r) { core->Serve(w, r); }));
  }
  return Error();
}

void NetHttpUploadPlg::UploadFile(net::ResponseWriter& w, net::Request& r) { core_->Serve(w, r); }

std::pair<Any, Error> NetHttpUploadPlg::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  if (code == utils::NotifyCodeConfig) {
    if (!value::NodeOfAny(arg)) return {Any(), Error::New("非法的JSON配置")};
    return {Any(), ReloadConf(value::SuperValue::FromAny(arg))};
  }
  if (code == utils::NotifyCodeRelease) {
    std::string p = Pattern();
    if (!p.empty()) paths_.Unregister(p);
    Release();
  }
  return {Any(), Error()};
}

std::pair<ObjectRef, Error> CreateHttpFileUploadFunc(const AnyList&) {
  return {std::make_shared<NetHttpUploadPlg>(), Error()};
}

}  // namespace ephgate::plugins
