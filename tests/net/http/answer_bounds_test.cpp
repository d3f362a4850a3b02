// Answers wait for their peers on the I/O threads, not on handler tasks:
// peers that do not read hold no task, a reading peer gets every answer whole
// and in order whatever the bounds on waiting answers, and every held byte
// comes back however the answer ends.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "gnss/netns.h"
#include "net/http/file_server.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace answer_bounds_test {

// The byte at offset i of every body of these tests.
char bodyByte(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

std::string bodyOf(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = bodyByte(i);
  return s;
}

// A directory with one file of the body bytes, removed at the end.
struct FileDir {
  explicit FileDir(size_t size) {
    char tmpl[] = "/tmp/answer_bounds_XXXXXX";
    root = ::mkdtemp(tmpl);
    std::ofstream(root + "/big.bin", std::ios::binary) << bodyOf(size);
    std::ofstream(root + "/small.txt") << "small file\n";
  }
  ~FileDir() { std::filesystem::remove_all(root); }
  std::string root;
};

// /write?n=&piece=&flush=&declare= writes n body bytes in pieces (flushing
// each when asked, with Content-Length n when asked); /lines?n= writes
// numbered lines, flushing each; both count the handlers that returned.
// /hold waits for the latch.
class Answers : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& p = r.URL.Path;
    auto arg = [&](const char* k) { return std::stoul("0" + r.URL.Query().Get(k)); };
    if (p == "/write") {
      const size_t n = arg("n"), piece = std::max<size_t>(arg("piece"), 1);
      const std::string body = bodyOf(n);
      if (arg("declare")) w.Headers().Set("Content-Length", std::to_string(n));
      for (size_t at = 0;
           at < n && !w.Write(reinterpret_cast<const uint8_t*>(body.data() + at), std::min(piece, n - at)).second;
           at += piece) {
        if (arg("flush")) w.Flush();
      }
    } else if (p == "/lines") {
      char line[32];
      for (size_t i = 0; i < arg("n"); i++) {
        std::snprintf(line, sizeof line, "line %06zu\n", i);
        w.WriteString(line);
        w.Flush();
      }
    } else if (p == "/hold") {
      std::unique_lock lk(mu_);
      holding_++;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      holding_--;
      w.WriteString("held");
    }
    change([&] { returned_++; });
  }

  // Waits (a minute at most) until cond holds under the lock.
  bool Wait(const std::function<bool(int returned, int holding)>& cond) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return cond(returned_, holding_); });
  }
  int Returned() {
    std::lock_guard lk(mu_);
    return returned_;
  }
  void Open() {
    change([&] { open_ = true; });
  }

 private:
  // Changes the counts under the lock and wakes who waits on them.
  template <class F>
  void change(F f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }

  int returned_ = 0, holding_ = 0;
  bool open_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

// The files of a directory as a file system of no platform's: what it opens
// offers no descriptor, so the server reads it a chunk at a time.
class NoDescriptors : public FileSystem {
 public:
  explicit NoDescriptors(const std::string& root) : dir_(Dir(root)) {}
  std::pair<std::unique_ptr<HttpFile>, Error> Open(const std::string& name) override {
    auto [f, err] = dir_->Open(name);
    if (err) return {nullptr, err};
    return {std::make_unique<file>(std::move(f)), Error()};
  }

 private:
  class file : public HttpFile {
   public:
    explicit file(std::unique_ptr<HttpFile> f) : f_(std::move(f)) {}
    std::pair<size_t, Error> Read(uint8_t* p, size_t n) override { return f_->Read(p, n); }
    std::pair<int64_t, Error> Seek(int64_t off, int whence) override { return f_->Seek(off, whence); }
    std::pair<FileInfo, Error> Stat() override { return f_->Stat(); }
    std::pair<std::vector<FileInfo>, Error> Readdir() override { return f_->Readdir(); }
    Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<HttpFile> f_;
  };
  FileSystemPtr dir_;
};

// The test server's paths: the answers above, /info on the I/O thread (as the
// service's statistics are), the files of dir for any other path, below
// /coded/ with a Content-Encoding (so without a Content-Length: chunked) and
// below /chunks/ from a file system without descriptors.
HandlerPtr paths(const std::shared_ptr<Answers>& a, const std::string& dir) {
  auto mux = std::make_shared<ServeMux>();
  for (const char* p : {"/write", "/lines", "/hold"}) mux->Handle(p, a);
  mux->Handle("/info", NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("info"); }));
  if (dir.empty()) return mux;
  HandlerPtr files = FileServer(Dir(dir), 0, nullptr);
  mux->Handle("/", files);
  mux->HandleFunc("/coded/", [files](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Encoding", "x-test");
    r.URL.Path = r.URL.Path.substr(6);
    files->ServeHTTP(w, r);
  });
  HandlerPtr chunks = FileServer(std::make_shared<NoDescriptors>(dir), 0, nullptr);
  mux->HandleFunc("/chunks/", [chunks](ResponseWriter& w, Request& r) {
    r.URL.Path = r.URL.Path.substr(7);
    chunks->ServeHTTP(w, r);
  });
  return mux;
}

// A connection from one address to another whose receive buffer is small,
// so that the server's writes wait for it soon.
int dialSmall(const char* from, const char* to, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string get(const std::string& target, const std::string& more = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + more + "\r\n";
}

// The body of a whole answer read to the server's close ("" with a note when
// it is not whole).
std::string bodyOfAnswer(const std::string& a) {
  const size_t end = a.find("\r\n\r\n");
  if (end == std::string::npos) return "<no head>";
  const std::string head = a.substr(0, end + 2);
  std::string rest = a.substr(end + 4);
  if (head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) {
    const size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos || std::stoul(head.substr(cl + 16)) != rest.size()) return "<short body>";
    return rest;
  }
  std::string body;
  size_t at = 0;
  for (;;) {
    const size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) return "<cut chunk>";
    const size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (n == 0) return rest.substr(eol + 2) == "\r\n" ? body : "<bad end>";
    if (eol + 2 + n + 2 > rest.size()) return "<cut chunk>";
    body += rest.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

// Answer bytes held of both kinds: task answers and file answers.
int64_t allHeld() { return HttpAnswerBytesHeld() + HttpFileAnswerBytesHeld(); }

struct Restore {
  ~Restore() {
    SetHttpHandlerTasks(256, 1024);
    SetHttpHandlerBounds(HttpHandlerBounds{});
    SetHttpAnswerBounds(HttpAnswerBounds{});
  }
};

// 8 addresses x 32 downloads of a large file that never read: no handler task
// stays with them, so every task of the pool, a small file and a handler on
// the I/O thread are served to another address meanwhile; the downloads end
// by the write time-out, and every count goes back to 0.
TEST(ConcurrencyHttpAnswerNamespace, NonReadingDownloadsHoldNoHandler) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  std::vector<std::string> hostile;
  for (int i = 1; i <= 8; i++) hostile.push_back("192.0.2." + std::to_string(i));
  const std::string other = "192.0.2.20";
  for (const auto& a : hostile) ASSERT_EQ(gnsstest::RunShell("ip addr add " + a + "/32 dev lo").second, 0);
  ASSERT_EQ(gnsstest::RunShell("ip addr add " + other + "/32 dev lo").second, 0);
  // Segments of an ordinary size: on the loopback's 64 KiB ones every socket
  // would take megabytes before its writes wait.
  ASSERT_EQ(gnsstest::RunShell("ip link set lo mtu 1500").second, 0);
  Restore restore;
  constexpr int kOrdinary = 8;
  SetHttpHandlerTasks(kOrdinary + 1, 1024);
  SetHttpHandlerBounds({64, 32, 1, Second * 20});
  FileDir dir(4 << 20);
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root), [](GoHttpServ& srv) {
    srv.Addr = "0.0.0.0:0";  // the loopback device of this test's own namespace, nothing else
    srv.WriteTimeout = Second * 45;
  });
  std::vector<int> downloads;
  for (const auto& a : hostile) {
    for (int i = 0; i < 32; i++) {
      int fd = dialSmall(a.c_str(), a.c_str(), s.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(testing::SendAll(fd, get("/big.bin")));
      downloads.push_back(fd);
    }
  }
  // Every download has begun (its first bytes wait unread).
  for (int fd : downloads) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
  }
  // Every ordinary task takes a handler of the other address.
  std::vector<int> held;
  for (int i = 0; i < kOrdinary; i++) {
    held.push_back(testing::DialFrom(other.c_str(), other.c_str(), s.port));
    ASSERT_TRUE(testing::SendAll(held.back(), get("/hold")));
  }
  EXPECT_TRUE(answers->Wait([](int, int holding) { return holding == kOrdinary; }));
  answers->Open();
  for (int fd : held) {
    EXPECT_EQ(bodyOfAnswer(testing::ReadAvailable(fd, 60000)), "held");
    ::close(fd);
  }
  auto fetch = [&](const std::string& target) {
    int fd = testing::DialFrom(other.c_str(), other.c_str(), s.port);
    testing::SendAll(fd, get(target));
    std::string out = bodyOfAnswer(testing::ReadAvailable(fd, 60000));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(fetch("/small.txt"), "small file\n");
  EXPECT_EQ(fetch("/info"), "info");
  // All that while the downloads were there, waiting for their peers, held
  // apart from what task answers wait on.
  EXPECT_GE(HttpConns(), static_cast<int64_t>(downloads.size()));
  EXPECT_GT(HttpFileAnswerBytesHeld(), 0);
  EXPECT_EQ(HttpAnswerBytesHeld(), 0);
  // The downloads end by the write time-out, holding nothing after (a
  // connection leaves the count at its close, its queued pieces when their
  // aborted writes come back a moment later).
  EXPECT_TRUE(testing::WaitUntil([] { return HttpConns() == 0 && allHeld() == 0; }, 180000))
      << HttpConns() << " connections, " << allHeld() << " answer bytes";
  EXPECT_EQ(HttpHandlerTasksLoad().second, 0);
  for (int fd : downloads) ::close(fd);
}

// The budget held by downloads and listings that never read, from a few
// addresses: 3 x 400 downloads of a large file (file answers, which hold
// nothing of the budget task answers wait on) and 8 x 32 directory listings
// of about 200 KB (task answers, each address within its share of the
// budget) leave every handler task free, so a small file from another
// address is answered. When the peers go, every count is back to 0.
TEST(ConcurrencyHttpAnswerNamespace, ASmallFileBesideDownloadsAndListingsThatNeverRead) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  std::vector<std::string> downloaders, listers;
  for (int i = 1; i <= 3; i++) downloaders.push_back("192.0.2." + std::to_string(i));
  for (int i = 11; i <= 18; i++) listers.push_back("192.0.2." + std::to_string(i));
  const std::string other = "192.0.2.20";
  for (const auto& a : downloaders) ASSERT_EQ(gnsstest::RunShell("ip addr add " + a + "/32 dev lo").second, 0);
  for (const auto& a : listers) ASSERT_EQ(gnsstest::RunShell("ip addr add " + a + "/32 dev lo").second, 0);
  ASSERT_EQ(gnsstest::RunShell("ip addr add " + other + "/32 dev lo").second, 0);
  ASSERT_EQ(gnsstest::RunShell("ip link set lo mtu 1500").second, 0);
  Restore restore;
  SetHttpHandlerTasks(33, 1024);
  SetHttpHandlerBounds({64, 32, 1, Second * 20});
  FileDir dir(4 << 20);
  std::filesystem::create_directory(dir.root + "/list");
  for (int i = 0; i < 900; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "/list/entry-of-a-listing-%04d", i);
    std::ofstream(dir.root + name) << "x";
  }
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root), [](GoHttpServ& srv) {
    srv.Addr = "0.0.0.0:0";           // the loopback device of this test's own namespace, nothing else
    srv.WriteTimeout = Second * 300;  // the peers end it
  });
  // Each asked once the one before it from the same address has its head:
  // no address holds more handlers at once than its bound.
  std::vector<int> peers;
  auto hold = [&](const std::string& from, const std::string& target) {
    int fd = dialSmall(from.c_str(), from.c_str(), s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, get(target)));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    peers.push_back(fd);
  };
  for (const auto& a : downloaders) {
    for (int i = 0; i < 400; i++) ASSERT_NO_FATAL_FAILURE(hold(a, "/big.bin"));
  }
  for (const auto& a : listers) {
    for (int i = 0; i < 32; i++) ASSERT_NO_FATAL_FAILURE(hold(a, "/list/"));
  }
  // The listings' handlers all returned: their answers wait on the I/O
  // threads within the budget.
  EXPECT_TRUE(testing::WaitUntil([] { return HttpHandlerTasksLoad().second == 0; }, 60000));
  EXPECT_GT(HttpAnswerBytesHeld(), 0);
  EXPECT_LE(HttpAnswerBytesHeld(), HttpAnswerBounds{}.budget);
  EXPECT_GT(HttpFileAnswerBytesHeld(), 0);
  int fd = testing::DialFrom(other.c_str(), other.c_str(), s.port);
  ASSERT_TRUE(testing::SendAll(fd, get("/small.txt")));
  EXPECT_EQ(bodyOfAnswer(testing::ReadAvailable(fd, 60000)), "small file\n");
  ::close(fd);
  EXPECT_GE(HttpConns(), static_cast<int64_t>(peers.size()));
  // The peers go (a reset: the server's next write fails), and so does what
  // they held.
  for (int p : peers) {
    linger l{1, 0};
    ::setsockopt(p, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(p);
  }
  EXPECT_TRUE(testing::WaitUntil([] { return HttpConns() == 0; }, 120000)) << HttpConns();
  EXPECT_EQ(allHeld(), 0);
  EXPECT_EQ(HttpHandlerTasksLoad().second, 0);
}

struct WholeCase {
  const char* name;
  HttpAnswerBounds bounds;
  std::string target, more;  // the request
  std::string want;          // the body
  bool returnsUnread;        // the handler returns before its peer reads
  std::string holder;        // a request of another peer that never reads, first
};

// A reading peer gets every answer whole and in order: within the bounds the
// handler is done before its peer reads anything (an answer larger than what
// the loopback's sockets take at once shows it); above the per-answer bound,
// beyond the budget or with the budget held by a peer that does not read, it
// waits for its peer.
TEST(ConcurrencyHttpAnswer, ArriveWholeAndInOrder) {
  Restore restore;
  FileDir dir(3 << 20);
  const std::string big = bodyOf(3 << 20);
  const std::string bigger = bodyOf(8 << 20);
  std::string lines;
  for (int i = 0; i < 3000; i++) {
    char line[32];
    std::snprintf(line, sizeof line, "line %06d\n", i);
    lines += line;
  }
  const HttpAnswerBounds usual;
  const HttpAnswerBounds tight{64 * 1024, 16 * 1024};
  const std::vector<WholeCase> cases = {
      {"within the bounds, flushed", usual, "/write?n=524288&piece=65536&flush=1", "", bodyOf(524288), true, ""},
      {"within a larger per-answer bound", {16 << 20, 64 << 20}, "/write?n=8388608&piece=65536", "", bigger, true, ""},
      {"within the bounds, in small writes", usual, "/write?n=900000&piece=1000", "", bodyOf(900000), true, ""},
      {"ordered flushes of a streaming answer", usual, "/lines?n=3000", "", lines, true, ""},
      {"above the per-answer bound", usual, "/write?n=3145728&piece=65536", "", big, false, ""},
      {"one write above the per-answer bound", usual, "/write?n=3145728&piece=3145728", "", big, false, ""},
      {"every flush beyond the budget", tight, "/write?n=3145728&piece=65536&flush=1", "", big, false, ""},
      {"the budget held by a peer that does not read",
       {1 << 20, 256 * 1024},
       "/write?n=3145728&piece=65536",
       "",
       big,
       false,
       "/write?n=12582912&piece=65536"},
      {"a large file", usual, "/big.bin", "", big, true, ""},
      {"a large file, chunked", usual, "/coded/big.bin", "", big, true, ""},
      {"a range of a large file", usual, "/big.bin", "Range: bytes=65000-2200000\r\n",
       big.substr(65000, 2200000 - 65000 + 1), true, ""},
  };
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root));
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpAnswerBounds(c.bounds);
    int holder = -1;
    const int before = answers->Returned();
    if (!c.holder.empty()) {
      holder = dialSmall("127.0.0.1", "127.0.0.1", s.port);
      ASSERT_TRUE(testing::SendAll(holder, get(c.holder)));
      // Its flushes beyond what its socket took stay queued.
      ASSERT_TRUE(testing::WaitUntil([&] { return HttpAnswerBytesHeld() > 0; }, 60000));
    }
    const int base = answers->Returned();
    int fd = dialSmall("127.0.0.1", "127.0.0.1", s.port);
    ASSERT_TRUE(testing::SendAll(fd, get(c.target, c.more)));
    const bool counted = c.target.rfind("/write", 0) == 0 || c.target.rfind("/lines", 0) == 0;
    if (c.returnsUnread && counted) {
      EXPECT_TRUE(answers->Wait([&](int returned, int) { return returned == base + 1; }));
    }
    const std::string body = bodyOfAnswer(testing::ReadAvailable(fd, 60000));
    EXPECT_EQ(body.size(), c.want.size());
    EXPECT_TRUE(body == c.want) << body.substr(0, 200);
    ::close(fd);
    if (holder >= 0) ::close(holder);
    EXPECT_TRUE(answers->Wait([&](int returned, int) { return returned == before + counted + (holder >= 0); }));
    EXPECT_TRUE(testing::WaitUntil([] { return allHeld() == 0; }, 60000))
        << HttpAnswerBytesHeld() << " + " << HttpFileAnswerBytesHeld();
  }
}

// The bytes of each part of a multipart/byteranges body, in order, as its
// Content-Range headers say.
std::vector<std::pair<std::string, std::string>> rangeParts(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  for (;;) {
    const size_t cr = body.find("Content-Range: bytes ", at);
    if (cr == std::string::npos) return out;
    const size_t eol = body.find("\r\n", cr), end = body.find("\r\n\r\n", cr);
    if (eol == std::string::npos || end == std::string::npos) return out;
    const std::string range = body.substr(cr + 21, eol - cr - 21);  // "a-b/size"
    const size_t dash = range.find('-');
    const size_t n = std::stoul(range.substr(dash + 1)) - std::stoul(range) + 1;
    out.emplace_back(range, body.substr(end + 4, n));
    at = end + 4 + n;
  }
}

// A body of a declared length written in one piece counts like any flush:
// within the bounds it is counted while its peer does not read and its task
// is free for the next request; beyond them the task waits for the peer,
// holding nothing in the counts, and the next request waits for the task.
// Either way the peer gets it whole.
TEST(ConcurrencyHttpAnswer, ADeclaredBodyInOnePieceIsHeldToTheBounds) {
  Restore restore;
  SetHttpHandlerTasks(2, 16);
  SetHttpHandlerBounds({64, 32, 1, Second * 60});  // one task for these requests
  struct Case {
    const char* name;
    HttpAnswerBounds bounds;
    size_t n;  // above what the sockets take at once (4 MiB)
    bool counted;
  };
  const Case cases[] = {
      {"within the bounds", {16 << 20, 64 << 20}, 12 << 20, true},
      {"above the per-answer bound", {1 << 20, 64 << 20}, 12 << 20, false},
      {"beyond the budget", {16 << 20, 8 << 20}, 12 << 20, false},
  };
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpAnswerBounds(c.bounds);
    const int base = answers->Returned();
    int fd = dialSmall("127.0.0.1", "127.0.0.1", s.port);
    const std::string n = std::to_string(c.n);
    ASSERT_TRUE(testing::SendAll(fd, get("/write?declare=1&n=" + n + "&piece=" + n)));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);  // the answer is on its way
    int next = testing::Dial(s.port);
    ASSERT_TRUE(testing::SendAll(next, get("/write?n=5")));
    if (c.counted) {
      EXPECT_GE(HttpAnswerBytesHeld(), static_cast<int64_t>(c.n) - (4 << 20));
      EXPECT_EQ(bodyOfAnswer(testing::ReadAvailable(next, 60000)), bodyOf(5));
    } else {
      // Its write cannot end before the peer reads, so its task stays.
      EXPECT_TRUE(testing::WaitUntil([] { return HttpHandlerTasksLoad().second == 1; }, 60000));
      EXPECT_EQ(HttpAnswerBytesHeld(), 0);
    }
    const std::string body = bodyOfAnswer(testing::ReadAvailable(fd, 60000));
    EXPECT_EQ(body.size(), c.n);
    EXPECT_TRUE(body == bodyOf(c.n));
    ::close(fd);
    if (!c.counted) EXPECT_EQ(bodyOfAnswer(testing::ReadAvailable(next, 60000)), bodyOf(5));
    ::close(next);
    EXPECT_TRUE(answers->Wait([&](int returned, int) { return returned == base + 2; }));
    EXPECT_TRUE(testing::WaitUntil([] { return allHeld() == 0; }, 60000)) << HttpAnswerBytesHeld();
  }
}

// A file answer arrives byte for byte over a socket that takes little at a
// time, by sendfile from a platform file and a chunk at a time from another
// file system: the whole file, a range, several ranges, chunked, and HEAD
// with no body. While its peer does not read, a file answer by sendfile holds
// no more than its head in the counts, and none of what task answers wait on.
TEST(ConcurrencyHttpFileAnswer, ByteForByteOverASmallWindow) {
  Restore restore;
  // Every answer larger than what the sockets take at once (4 MiB).
  FileDir dir(12 << 20);
  const std::string big = bodyOf(12 << 20);
  struct Case {
    const char* name;
    std::string target, more;
    std::vector<std::pair<std::string, std::string>> parts;  // several ranges; else the body is want
    std::string want;
  };
  const auto sub = [&](size_t a, size_t b) { return big.substr(a, b - a + 1); };
  const std::string ranges = "Range: bytes=0-99,1000000-5999999,9000000-\r\n";
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"0-99/12582912", sub(0, 99)},
      {"1000000-5999999/12582912", sub(1000000, 5999999)},
      {"9000000-12582911/12582912", sub(9000000, 12582911)}};
  std::vector<Case> cases;
  for (const std::string prefix : {"", "/chunks"}) {
    cases.push_back({"whole", prefix + "/big.bin", "", {}, big});
    cases.push_back({"one range", prefix + "/big.bin", "Range: bytes=65000-8200000\r\n", {}, sub(65000, 8200000)});
    cases.push_back({"several ranges", prefix + "/big.bin", ranges, parts, ""});
  }
  cases.push_back({"chunked", "/coded/big.bin", "", {}, big});
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.name);
    int fd = dialSmall("127.0.0.1", "127.0.0.1", s.port);
    ASSERT_TRUE(testing::SendAll(fd, get(c.target, c.more)));
    // Its head arrived; the rest waits for the peer.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    ASSERT_TRUE(testing::WaitUntil([] { return HttpFileAnswerBytesHeld() > 0; }, 60000));
    if (c.target.rfind("/chunks", 0) != 0) EXPECT_LT(HttpFileAnswerBytesHeld(), 16 * 1024);
    EXPECT_EQ(HttpAnswerBytesHeld(), 0);
    const std::string body = bodyOfAnswer(testing::ReadAvailable(fd, 60000));
    if (c.parts.empty()) {
      EXPECT_EQ(body.size(), c.want.size());
      EXPECT_TRUE(body == c.want) << body.substr(0, 200);
    } else {
      EXPECT_TRUE(rangeParts(body) == c.parts) << rangeParts(body).size() << " parts";
    }
    ::close(fd);
    EXPECT_TRUE(testing::WaitUntil([] { return allHeld() == 0; }, 60000)) << HttpFileAnswerBytesHeld();
  }
  // HEAD: the head with the file's length, nothing after it.
  const std::string head = testing::Exchange(s.port, "HEAD /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 12582912\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << head.size();
}

// A file that shrinks while it is sent cuts the answer: the peer gets what
// was there and the connection closes before the declared length, whether
// the file goes by sendfile or a chunk at a time.
TEST(ConcurrencyHttpFileAnswer, AFileTruncatedWhileSentCutsTheAnswer) {
  Restore restore;
  FileDir dir(0);
  const size_t size = 24 << 20, kept = 1 << 20;
  const std::string content = bodyOf(size);
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root));
  for (const std::string target : {"/cut.bin", "/chunks/cut.bin"}) {
    SCOPED_TRACE(target);
    std::ofstream(dir.root + "/cut.bin", std::ios::binary | std::ios::trunc) << content;
    int fd = dialSmall("127.0.0.1", "127.0.0.1", s.port);
    ASSERT_TRUE(testing::SendAll(fd, get(target)));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    ASSERT_EQ(::truncate((dir.root + "/cut.bin").c_str(), static_cast<off_t>(kept)), 0);
    const std::string a = testing::ReadAvailable(fd, 60000);
    ::close(fd);
    const size_t end = a.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(a.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    const std::string body = a.substr(end + 4);
    EXPECT_LT(body.size(), size);
    EXPECT_GE(body.size(), kept);
    EXPECT_TRUE(body.compare(0, kept, content, 0, kept) == 0);
    EXPECT_TRUE(testing::WaitUntil([] { return allHeld() == 0 && HttpConns() == 0; }, 60000));
  }
}

// A file answer is made on a handler task, as a listing is (opening a file
// may wait for the disk, which must not hold the I/O thread): while every
// task is held, each finds the pool busy and the I/O thread still answers
// what runs there. With tasks free, a file comes whole, a range as asked,
// and a FIFO (which cannot be sought back after its type is sniffed) gets
// its 500 at once instead of when a writer comes.
TEST(ConcurrencyHttpFileAnswer, FilesAreMadeOnHandlerTasks) {
  Restore restore;
  SetHttpHandlerTasks(1, 0);
  FileDir dir(6 << 20);
  ASSERT_EQ(::mkfifo((dir.root + "/pipe").c_str(), 0600), 0);
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root));
  int held = testing::Dial(s.port);
  ASSERT_TRUE(testing::SendAll(held, get("/hold")));
  ASSERT_TRUE(answers->Wait([](int, int holding) { return holding == 1; }));
  struct Case {
    std::string target, more;
    int status;        // with tasks free
    std::string body;  // the whole body, when given
  };
  const std::vector<Case> cases = {
      {"/big.bin", "", 200, bodyOf(6 << 20)},
      {"/big.bin", "Range: bytes=100-199\r\n", 206, bodyOf(200).substr(100)},
      {"/pipe", "", 500, ""},
      {"/", "", 200, ""},
      {"/big.bin", "Range: bytes=0-0,5-5\r\n", 206, ""},
      {"/chunks/small.txt", "", 200, "small file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("held: " + c.target + " " + c.more);
    const std::string a = testing::Exchange(s.port, get(c.target, c.more), 60000);
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 503") << a.substr(0, 200);
  }
  EXPECT_EQ(bodyOfAnswer(testing::Exchange(s.port, get("/info"), 60000)), "info");
  answers->Open();
  EXPECT_EQ(bodyOfAnswer(testing::ReadAvailable(held, 60000)), "held");
  ::close(held);
  SetHttpHandlerTasks(256, 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.more);
    const std::string a = testing::Exchange(s.port, get(c.target, c.more), 60000);
    ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << a.substr(0, 200);
    if (!c.body.empty()) EXPECT_TRUE(bodyOfAnswer(a) == c.body) << bodyOfAnswer(a).substr(0, 200);
  }
}

// The server's end of the connection whose client end is fd (a socket of
// this process, as the test server's are); -1 when none.
int serverEnd(int fd) {
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int s = std::stoi(e.path().filename().string());
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (s != fd && ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && plen == len &&
        std::memcmp(&peer, &mine, len) == 0) {
      return s;
    }
  }
  return -1;
}

// A download that does not read holds in the kernel what is on its way to
// its peer and a little more unsent, not a send buffer of megabytes: many of
// them must not fill the host's TCP memory, whose limit delays the segments
// of every other connection. Its peer still gets every byte.
TEST(ConcurrencyHttpFileAnswer, ANonReadingDownloadHoldsLittleInTheKernel) {
  Restore restore;
  FileDir dir(12 << 20);
  auto answers = std::make_shared<Answers>();
  testing::TestServer s(paths(answers, dir.root));
  int fd = dialSmall("127.0.0.1", "127.0.0.1", s.port);
  ASSERT_TRUE(testing::SendAll(fd, get("/big.bin")));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  const int srv = serverEnd(fd);
  ASSERT_GE(srv, 0);
  // Until the server's queue stops growing: what it holds unsent, and in all.
  int mostUnsent = 0, queued = -1, same = 0;
  for (int i = 0; i < 6000 && same < 20; i++) {
    int unsent = 0, q = 0;
    ASSERT_EQ(::ioctl(srv, SIOCOUTQNSD, &unsent), 0);
    ASSERT_EQ(::ioctl(srv, SIOCOUTQ, &q), 0);
    mostUnsent = std::max(mostUnsent, unsent);
    same = q == queued ? same + 1 : 0;
    queued = q;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(mostUnsent, 512 * 1024);
  EXPECT_LT(queued, 1 << 20);
  const std::string body = bodyOfAnswer(testing::ReadAvailable(fd, 60000));
  EXPECT_TRUE(body == bodyOf(12 << 20)) << body.size();
  ::close(fd);
  EXPECT_TRUE(testing::WaitUntil([] { return allHeld() == 0 && HttpConns() == 0; }, 60000));
}

// However an answer waiting for its peer ends (the peer goes, the write
// time-out, the server's close), its bytes leave the count, a handler waiting
// for the peer returns and the connection is gone.
TEST(ConcurrencyHttpAnswer, HeldBytesComeBackOnEveryEnd) {
  Restore restore;
  // Queued flushes larger than what the loopback's sockets take at once.
  SetHttpAnswerBounds({4 << 20, 64 << 20});
  FileDir dir(4 << 20);
  enum class End { peerGone, writeTimeout, serverClose };
  struct Case {
    const char* name;
    End end;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"queued flushes, peer gone", End::peerGone, "/write?n=3145728&piece=65536&flush=1"},
      {"a handler waiting, peer gone", End::peerGone, "/write?n=12582912&piece=65536"},
      {"a file, peer gone", End::peerGone, "/big.bin"},
      {"queued flushes, write time-out", End::writeTimeout, "/write?n=3145728&piece=65536&flush=1"},
      {"a handler waiting, write time-out", End::writeTimeout, "/write?n=12582912&piece=65536"},
      {"a file, write time-out", End::writeTimeout, "/big.bin"},
      {"queued flushes, server closed", End::serverClose, "/write?n=3145728&piece=65536&flush=1"},
      {"a handler waiting, server closed", End::serverClose, "/write?n=12582912&piece=65536"},
      {"a file, server closed", End::serverClose, "/big.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<Answers>();
    testing::TestServer s(paths(answers, dir.root), [&](GoHttpServ& srv) {
      if (c.end == End::writeTimeout) srv.WriteTimeout = Second * 2;
    });
    std::vector<int> fds;
    for (int i = 0; i < 4; i++) {
      fds.push_back(dialSmall("127.0.0.1", "127.0.0.1", s.port));
      ASSERT_TRUE(testing::SendAll(fds.back(), get(c.target)));
    }
    // (The write time-out may come first on a loaded machine.)
    if (c.end != End::writeTimeout) {
      ASSERT_TRUE(testing::WaitUntil([] { return allHeld() > 0; }, 60000));
    }
    if (c.end == End::peerGone) {
      for (int fd : fds) {
        linger l{1, 0};  // a reset: the server's next write fails
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
      }
      fds.clear();
    } else if (c.end == End::serverClose) {
      s.Stop();
    }
    if (c.target != "/big.bin") {
      EXPECT_TRUE(answers->Wait([](int returned, int) { return returned == 4; }));
    }
    EXPECT_TRUE(testing::WaitUntil([] { return allHeld() == 0 && HttpConns() == 0; }, 60000))
        << HttpAnswerBytesHeld() << " + " << HttpFileAnswerBytesHeld() << " bytes, " << HttpConns() << " connections";
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace answer_bounds_test
}  // namespace ephgate::net
