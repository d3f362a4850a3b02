#include "net/http/file_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/write.hpp>

#include "gnss/netns.h"
#include "net/http/response_recorder.h"
#include "net/http/server_internal.h"
#include "net/http/test_util.h"
#include "scoped_tz.h"

namespace ephgate::net {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/ephgate-fs-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void File(const std::string& rel, const std::string& content, int64_t mtime = 0) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << content;
    if (mtime) Touch(rel, mtime);
  }
  void Mkdir(const std::string& rel, int64_t mtime = 0) {
    fs::create_directories(root + "/" + rel);
    if (mtime) Touch(rel, mtime);
  }
  void Touch(const std::string& rel, int64_t mtime) {
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (root + "/" + rel).c_str(), ts, 0);
  }
  std::string root;
};

struct Answer {
  int code;
  std::string location;
  std::string ctype;
  std::string body;
  Header h;
};

Answer get(Handler& h, const std::string& target, const std::vector<std::pair<std::string, std::string>>& hdrs = {},
           const std::string& method = "GET") {
  auto r = NewRequest(method, target);
  for (const auto& [k, v] : hdrs) r->Header.Set(k, v);
  ResponseRecorder w;
  h.ServeHTTP(w, *r);
  return {w.Code(), w.Result().Get("Location"), w.Result().Get("Content-Type"), w.Body(), w.Result()};
}

// 2021-03-04 05:06:07 in Europe/Berlin (CET, +01:00).
constexpr int64_t kMtime = 1614830767;

TEST(FileHandler, RedirectsAndIndex) {
  TempTree t;
  t.File("pub/a.txt", "hello");
  t.Mkdir("pub/docs");
  t.File("site/index.html", "<html>index</html>");
  auto h = FileServer(Dir(t.root), 0, nullptr);
  struct {
    std::string target;
    int code;
    std::string location;
  } cases[] = {
      {"/pub/docs", 301, "docs/"},      {"/pub/docs?x=1", 301, "docs/?x=1"},
      {"/pub/a.txt/", 301, "../a.txt"}, {"/site/index.html", 301, "./"},
      {"/pub/a.txt", 200, ""},          {"/nope", 404, ""},
      {"/pub/a.txt/below", 404, ""},    {"/../../etc/passwd", 404, ""},
      {"/pub%5Ca.txt", 400, ""},  // a backslash is no name here: a bad request, not a server fault
  };
  for (const auto& c : cases) {
    Answer a = get(*h, c.target);
    EXPECT_EQ(a.code, c.code) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
  }
  h->ListFiles = false;
  Answer idx = get(*h, "/site/");
  EXPECT_EQ(idx.code, 200);
  EXPECT_EQ(idx.body, "<html>index</html>");
  EXPECT_EQ(idx.ctype, "text/html; charset=utf-8");
  Answer nolist = get(*h, "/pub/docs/");
  EXPECT_EQ(nolist.code, 404);
  EXPECT_EQ(nolist.body, "404 not found\n");
}

// Nothing of the file handler runs on the I/O thread, whatever is asked:
// opening and stating a file may wait for the disk.
TEST(FileHandler, NeverAnsweredOnTheIoThread) {
  TempTree t;
  auto dir = FileServer(Dir(t.root), 0, nullptr);
  struct Case {
    std::string target, range;
  } cases[] = {
      {"/a.txt", ""}, {"/docs", ""}, {"/a.txt", "bytes=0-9"}, {"/a.txt", "bytes=0-0,5-9"}, {"/docs/", ""}, {"/", ""},
  };
  for (const auto& c : cases) {
    auto r = NewRequest("GET", c.target);
    if (!c.range.empty()) r->Header.Set("Range", c.range);
    EXPECT_FALSE(dir->NonBlocking(*r)) << c.target << " " << c.range;
  }
}

// The directory's files, but an open of "/cold.txt" waits until the test
// lets it go, as an open waits for a cold disk or network storage.
class ColdOpens : public FileSystem {
 public:
  explicit ColdOpens(std::string root) : dir_(Dir(std::move(root))) {}
  std::pair<std::unique_ptr<HttpFile>, Error> Open(const std::string& name) override {
    if (name == "/cold.txt") {
      std::unique_lock lk(mu_);
      opening_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    return dir_->Open(name);
  }
  // Whether an open of "/cold.txt" began (within a failure guard).
  bool WaitOpening() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return opening_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  FileSystemPtr dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opening_ = false;
  bool released_ = false;
};

constexpr const char* kOneIoThreadEnv = "EPHGATE_TEST_ONE_IO_THREAD";

// One cold file does not stall the other connections of its I/O thread:
// while its open waits, another request on the same thread (the process has
// one, in a run of its own) is answered; then the file is too.
TEST(FileHandler, ColdOpenHoldsNoOtherConnection) {
  if (!std::getenv(kOneIoThreadEnv)) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    auto [out, rc] = gnsstest::RunShell(std::string("env ") + kOneIoThreadEnv + "=1 " + gnsstest::ShellQuote(exe) +
                                        " --gtest_filter=FileHandler.ColdOpenHoldsNoOtherConnection");
    EXPECT_EQ(rc, 0) << "the run with one I/O thread failed:\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  ASSERT_EQ(HttpIoThreads(), 0) << "the pool started before this case";
  SetHttpIoThreads(1);
  TempTree t;
  t.File("cold.txt", "cold bytes");
  auto fs = std::make_shared<ColdOpens>(t.root);
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", FileServer(fs, 0, nullptr));
  mux->Handle("/fast", NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }));
  testing::TestServer s(mux);
  struct Release {
    ColdOpens& fs;
    ~Release() { fs.Release(); }  // before the server stops, whatever failed
  } release{*fs};
  ASSERT_EQ(HttpIoThreads(), 1);
  const int cold = testing::Dial(s.port);
  ASSERT_GE(cold, 0);
  ASSERT_TRUE(testing::SendAll(cold, "GET /cold.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(fs->WaitOpening());
  const int fast = testing::Dial(s.port);
  ASSERT_GE(fast, 0);
  ASSERT_TRUE(testing::SendAll(fast, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(testing::ReadsOkAnswer(fast)) << "the I/O thread waited for the cold open";
  ::close(fast);
  fs->Release();
  const std::string got = testing::ReadAvailable(cold, 60000);
  ::close(cold);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\ncold bytes"), std::string::npos) << got;
}

TEST(FileHandler, ListingsByteExact) {
  // Modification times are listed in local time.
  testutil::ScopedTZ tz("Europe/Berlin");
  TempTree t;
  t.Mkdir("docs/img", kMtime);
  t.File("docs/a b.txt", std::string(2048, 'x'), kMtime);
  t.Touch("docs", kMtime);
  auto h = FileServer(Dir(t.root), 1, nullptr);
  Answer j = get(*h, "/docs/");
  EXPECT_EQ(j.ctype, "application/json; charset=utf-8");
  EXPECT_EQ(j.body,
            "[{\"url\":\"../\", \"type\":0, \"name\":\"..\"},{\"url\":\"img/\",\"type\":0, \"name\":\"img/\"},"
            "{\"url\":\"a%20b.txt\",\"type\":1, \"name\":\"a b.txt\",\"szie\":2048, \"modtime\":\"2021-03-04 "
            "05:06:07\"}]");
  h->listtype = 0;
  Answer html = get(*h, "/docs/");
  EXPECT_EQ(html.ctype, "text/html; charset=utf-8");
  EXPECT_EQ(html.h.Get("Cache-Control"), "no-cache;no-store");
  EXPECT_FALSE(html.h.Has("Last-Modified"));
  const std::string row =
      "<div class=\"fs-row fs-filerow\"><div class=\"fs-col-xs50 fs-lable-file\"><a href=\"a%20b.txt\">a "
      "b.txt</a></div> <div class=\"fs-col-xs20 fs-lable-size\">2.00 KB </div> <div class=\"fs-col-xs20 "
      "fs-lable-modtime\">2021-03-04 05:06:07</div></div>";
  EXPECT_NE(html.body.find(row), std::string::npos) << html.body;
  EXPECT_NE(html.body.find("<div class=\"fs-row fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\"><a "
                           "href=\"img/\">img/</a></div>  </div>"),
            std::string::npos);
  EXPECT_EQ(html.body.rfind("<head><meta http-equiv=\"pragma\" content=\"no-cache\">\n", 0), 0u);
  EXPECT_EQ(html.body.substr(html.body.size() - 14), "</pre></body>\n");
  // The root has no parent entry.
  Answer root = get(*h, "/");
  EXPECT_EQ(root.body.find("href=\"../\""), std::string::npos);
}

TEST(FileHandler, NamesEscaped) {
  TempTree t;
  t.File("d/a:b", "1");
  t.File("d/<&\"q>", "2");
  auto h = FileServer(Dir(t.root), 1, nullptr);
  Answer j = get(*h, "/d/");
  EXPECT_NE(j.body.find("{\"url\":\"./a:b\",\"type\":1, \"name\":\"a:b\""), std::string::npos) << j.body;
  EXPECT_NE(j.body.find("{\"url\":\"%3C&%22q%3E\",\"type\":1, \"name\":\"&lt;&amp;&#34;q&gt;\""), std::string::npos)
      << j.body;
  h->listtype = 0;
  Answer html = get(*h, "/d/");
  EXPECT_NE(html.body.find("<a href=\"%3C&%22q%3E\">&lt;&amp;&#34;q&gt;</a>"), std::string::npos) << html.body;
}

// Files still being written (reserved names) are neither listed nor served,
// whatever the case of their digits; names merely alike are ordinary files.
TEST(FileHandler, ReservedTemporariesNeitherListedNorServed) {
  TempTree t;
  const std::string part = ".upload-0123456789ABCDEF01234567.part";
  const std::string dir = ".upload-0123456789abcdef01234567.dir";
  t.File("d/" + part, "half");
  t.File("d/" + dir + "/data", "half");
  t.File("d/" + dir + "/index.html", "half");
  t.File("d/.upload-notes.part", "kept");
  t.File("d/.upload-0123456789ABCDEF01234567.txt", "kept");
  t.File("d/a.txt", "kept");
  auto h = FileServer(Dir(t.root), 1, nullptr);
  Answer j = get(*h, "/d/");
  EXPECT_EQ(j.code, 200);
  EXPECT_EQ(j.body.find(part), std::string::npos) << j.body;
  EXPECT_EQ(j.body.find(dir), std::string::npos) << j.body;
  EXPECT_NE(j.body.find("\"name\":\".upload-notes.part\""), std::string::npos) << j.body;
  EXPECT_NE(j.body.find("\"name\":\".upload-0123456789ABCDEF01234567.txt\""), std::string::npos) << j.body;
  EXPECT_NE(j.body.find("\"name\":\"a.txt\""), std::string::npos) << j.body;
  h->listtype = 0;
  Answer html = get(*h, "/d/");
  EXPECT_EQ(html.body.find(part), std::string::npos);
  EXPECT_EQ(html.body.find(dir), std::string::npos);
  for (const std::string& target :
       {"/d/" + part, "/d/" + dir + "/data", "/d/" + dir + "/", "/d/" + dir, "/d/x/../" + part}) {
    Answer a = get(*h, target);
    EXPECT_EQ(a.code, 404) << target;
    EXPECT_EQ(a.body.find("half"), std::string::npos) << target;
  }
  EXPECT_EQ(get(*h, "/d/.upload-notes.part").body, "kept");
}

TEST(FileHandler, DirectoryNotModifiedEvenWithoutListing) {
  TempTree t;
  t.Mkdir("d", kMtime);
  auto h = FileServer(Dir(t.root), 0, nullptr);
  h->ListFiles = false;
  EXPECT_EQ(get(*h, "/d/", {{"If-Modified-Since", "Thu, 04 Mar 2021 04:06:07 GMT"}}).code, 304);
  EXPECT_EQ(get(*h, "/d/", {{"If-Modified-Since", "Thu, 04 Mar 2021 04:06:06 GMT"}}).code, 404);
}

// A file system whose answers the test chooses.
class FakeFS : public FileSystem {
 public:
  class F : public HttpFile {
   public:
    explicit F(bool dir) : dir_(dir) {}
    std::pair<size_t, Error> Read(uint8_t*, size_t) override { return {0, ErrEOF}; }
    std::pair<int64_t, Error> Seek(int64_t, int) override { return {0, Error()}; }
    std::pair<FileInfo, Error> Stat() override {
      FileInfo fi;
      fi.Name = "x";
      fi.IsDir = dir_;
      return {fi, Error()};
    }
    std::pair<std::vector<FileInfo>, Error> Readdir() override {
      return {{}, Error::New("readdirent /broken: input/output error")};
    }
    Error Close() override { return Error(); }
    bool dir_;
  };
  std::pair<std::unique_ptr<HttpFile>, Error> Open(const std::string& name) override {
    if (name == "/secret") return {nullptr, PathError("open", "/secret", EACCES)};
    if (name == "/weird") return {nullptr, PathError("open", "/weird", EIO)};
    if (name == "/broken") return {std::make_unique<F>(true), Error()};
    return {nullptr, ErrNotExist};
  }
};

TEST(FileHandler, FailuresByCause) {
  auto fake = std::make_shared<FakeFS>();
  for (int lt : {0, 1}) {
    auto h = FileServer(fake, lt, nullptr);
    struct {
      const char* target;
      int code;
      const char* body;
    } cases[] = {
        {"/secret", 403, "403 Forbidden\n"},
        {"/weird", 500, "500 Internal Server Error\n"},
        {"/missing", 404, "404 page not found\n"},
        {"/broken/", 500, "Error reading directory\n"},
    };
    for (const auto& c : cases) {
      Answer a = get(*h, c.target);
      EXPECT_EQ(a.code, c.code) << c.target;
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
  FileHandler none;
  EXPECT_EQ(get(none, "/x").code, 404);
  // The accept hook stops a request.
  auto hooked = FileServer(fake, 0, [](ResponseWriter& w, Request&) {
    w.WriteHeader(418);
    return false;
  });
  EXPECT_EQ(get(*hooked, "/secret").code, 418);
}

TEST(FileContent, RangesAndConditionsOnThreeBytes) {
  TempTree t;
  t.File("f.txt", "abc", kMtime);
  t.File("noext", "");
  auto h = FileServer(Dir(t.root), 0, nullptr);
  const std::string lm = "Thu, 04 Mar 2021 04:06:07 GMT";
  struct {
    std::vector<std::pair<std::string, std::string>> hdrs;
    std::string method;
    int code;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{{"Range", "bytes=0-0"}}, "GET", 206, "a", "bytes 0-0/3"},
      {{{"Range", "bytes=-5"}}, "GET", 206, "abc", "bytes 0-2/3"},
      {{{"Range", "bytes=1-"}}, "GET", 206, "bc", "bytes 1-2/3"},
      {{{"Range", "bytes=-0"}}, "GET", 416, "invalid range: failed to overlap\n", "bytes */3"},
      {{{"Range", "bytes=5-"}}, "GET", 416, "invalid range: failed to overlap\n", "bytes */3"},
      {{{"Range", "bytes=0-1,1-2"}}, "GET", 200, "abc", ""},
      {{{"Range", "items=0-1"}}, "GET", 416, "invalid range\n", ""},
      {{{"Range", "bytes=--1"}}, "GET", 416, "invalid range\n", ""},
      {{{"Range", "bytes=2-1"}}, "GET", 416, "invalid range\n", ""},
      {{{"If-None-Match", "*"}}, "GET", 304, "", ""},
      {{{"If-None-Match", "*"}}, "POST", 412, "", ""},
      {{{"If-Match", "\"abc\""}}, "GET", 412, "", ""},
      {{{"If-Match", "*"}}, "GET", 200, "abc", ""},
      {{{"If-Modified-Since", lm}}, "GET", 304, "", ""},
      {{{"If-Modified-Since", "Thu, 04 Mar 2021 04:06:06 GMT"}}, "GET", 200, "abc", ""},
      {{{"If-Modified-Since", "not a date"}}, "GET", 200, "abc", ""},
      {{{"If-Unmodified-Since", "Thu, 04 Mar 2021 04:06:06 GMT"}}, "GET", 412, "", ""},
      {{{"If-Unmodified-Since", lm}}, "GET", 200, "abc", ""},
      {{{"Range", "bytes=0-0"}, {"If-Range", "Thu, 04 Mar 2021 04:06:06 GMT"}}, "GET", 200, "abc", ""},
      {{{"Range", "bytes=0-0"}, {"If-Range", lm}}, "GET", 206, "a", "bytes 0-0/3"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}}, "GET", 200, "abc", ""},
      {{}, "HEAD", 200, "", ""},
  };
  for (const auto& c : cases) {
    Answer a = get(*h, "/f.txt", c.hdrs, c.method);
    std::string what = c.method + " " + (c.hdrs.empty() ? "" : c.hdrs[0].first + ": " + c.hdrs[0].second);
    EXPECT_EQ(a.code, c.code) << what;
    EXPECT_EQ(a.body, c.body) << what;
    EXPECT_EQ(a.h.Get("Content-Range"), c.contentRange) << what;
    if (a.code == 304) {
      EXPECT_FALSE(a.h.Has("Content-Type")) << what;
      EXPECT_FALSE(a.h.Has("Content-Length")) << what;
    }
    if (a.code == 200 && c.method == "HEAD") {
      EXPECT_EQ(a.h.Get("Content-Length"), "3");
    }
  }
  Answer ok = get(*h, "/f.txt");
  EXPECT_EQ(ok.h.Get("Last-Modified"), lm);
  EXPECT_EQ(ok.h.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(ok.ctype, "text/plain; charset=utf-8");
  Answer empty = get(*h, "/noext");
  EXPECT_EQ(empty.ctype, "text/plain; charset=utf-8");
}

TEST(FileContent, MultipartParsedByPython) {
  if (!testing::HaveProgram("curl") || !testing::HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  TempTree t;
  t.File("f.bin", "abc");
  testing::TestServer s(FileServer(Dir(t.root), 0, nullptr));
  std::string out = t.root + "/answer";
  auto r = testing::Curl("-s -D " + out + ".h -o " + out + ".b -H 'Range: bytes=0-0,2-2' " + s.Url("/f.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string py =
      "import email,sys\n"
      "h=open(sys.argv[1],'rb').read().split(b'\\r\\n',1)[1]\n"
      "b=open(sys.argv[2],'rb').read()\n"
      "m=email.message_from_bytes(h+b)\n"
      "assert int(m['Content-Length'])==len(b), (m['Content-Length'], len(b))\n"
      "ps=m.get_payload()\n"
      "print(m.get_content_type(), len(ps), ','.join(p['Content-Range']+'='+p.get_payload() for p in ps))\n";
  std::ofstream(t.root + "/check.py") << py;
  FILE* f = ::popen(("python3 " + t.root + "/check.py " + out + ".h " + out + ".b 2>&1").c_str(), "r");
  ASSERT_TRUE(f);
  char buf[512];
  std::string got;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  ::pclose(f);
  EXPECT_EQ(got, "multipart/byteranges 2 bytes 0-0/3=a,bytes 2-2/3=c\n");
}

TEST(FileContent, ShrinkingFileIsCut) {
  // A file that claims more bytes than it holds must not look complete.
  class Short : public HttpFile {
   public:
    std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
      if (done_ || n == 0) return {0, ErrEOF};
      done_ = true;
      p[0] = 'x';
      return {1, Error()};
    }
    std::pair<int64_t, Error> Seek(int64_t, int) override { return {0, Error()}; }
    std::pair<FileInfo, Error> Stat() override { return {FileInfo(), Error()}; }
    std::pair<std::vector<FileInfo>, Error> Readdir() override { return {{}, Error()}; }
    Error Close() override { return Error(); }
    bool done_ = false;
  };
  Short f;
  auto r = NewRequest("GET", "/a.txt");
  ResponseRecorder w;
  serveContent(w, *r, "a.txt", Time(), [] { return std::pair<int64_t, Error>(100, Error()); }, f);
  EXPECT_EQ(w.Code(), 500);
}

// A file whose bytes are not in the page cache is read into it on a task
// before the I/O thread sends it, and still goes out whole, byte for byte.
TEST(FileAnswer, ColdFileIsReadOnATaskAndSentWhole) {
  TempTree t;
  std::string content(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  t.File("big.txt", content);
  const std::string path = t.root + "/big.txt";
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  char b = 0;
  iovec v{&b, 1};
  const bool cold = ::preadv2(fd, &v, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
  ::close(fd);
  if (!cold) GTEST_SKIP() << "the file system here keeps the file in memory (or cannot tell)";
  const int64_t before = internal::FileTurnsReadOnTasks();
  testing::TestServer s(FileServer(Dir(t.root), 0, nullptr));
  const std::string got =
      testing::Exchange(s.port, "GET /big.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10000);
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, content) == 0) << "the body differs";
  EXPECT_GT(internal::FileTurnsReadOnTasks(), before);
}

// A file answer bounds what its socket holds unsent; the bound goes once
// the answer is out, so that a later answer on the connection, or the
// stream a handler takes over from it, has the system's default again.
TEST(FileAnswer, UnsentBoundEndsWithTheFileAnswer) {
  TempTree t;
  t.File("big.txt", std::string(200 * 1024, 'f'));
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", FileServer(Dir(t.root), 0, nullptr));
  mux->HandleFunc("/take", [](ResponseWriter& w, Request&) {
    auto taken = internal::TakeOverStream(w);
    ASSERT_TRUE(taken);
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(taken->socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, &len);
    const std::string body = std::to_string(v);
    const std::string a =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::system::error_code ec;
    boost::asio::write(taken->socket, boost::asio::buffer(a), ec);
    taken->socket.close(ec);
  });
  testing::TestServer s(mux);
  const int fd = testing::Dial(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  char buf[65536];
  size_t want = std::string::npos;
  while (got.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the file answer ended early";
    got.append(buf, static_cast<size_t>(n));
    const size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) want = head + 4 + 200 * 1024;
  }
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  ASSERT_TRUE(testing::SendAll(fd, "GET /take HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string taken = testing::ReadAvailable(fd, 2000);
  ::close(fd);
  EXPECT_EQ(taken.substr(taken.find("\r\n\r\n") + 4), "0") << taken;
}

}  // namespace
}  // namespace ephgate::net
