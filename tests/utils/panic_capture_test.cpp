#include "utils/panic_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/time.h"
#include "utils/file_path.h"

// External linkage, so the names show in captured stacks.
__attribute__((noinline)) void EphgateDumpTestFails(int how) {
  switch (how) {
    case 0: ephgate::Panic("boom");
    case 1: throw std::runtime_error("runtime trouble");
    default: throw 42;
  }
}

__attribute__((noinline)) std::string EphgateDumpTestStackOfCaller() {
  std::string s = ephgate::utils::GetCallStack();
  asm volatile("" ::: "memory");
  return s;
}

namespace ephgate::utils {
namespace {

std::string today() {
  const auto c = Now().ToLocal().Calendar();
  return Sprintf("%04d%02d%02d", c.year, c.month, c.day);
}

std::string readAll(const std::string& path) {
  auto [b, err] = ReadFile(path);
  EXPECT_FALSE(err) << err.Text();
  return std::string(b.begin(), b.end());
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Each test runs in a fresh working directory, so "log/" is its own.
class PanicDump : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ephgate-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    SetPanicHook(nullptr);
    ASSERT_EQ(chdir(old_.c_str()), 0);
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // The name the next dump of this process gets.
  static std::string nextName(int ahead = 1) {
    return DumpFileName("log/", "test_utils", getpid(), DumpSequence() + ahead, today());
  }

  std::string dir_, old_;
};

TEST_F(PanicDump, WorkWithoutPanicLeavesNothing) {
  const int32_t seq = DumpSequence();
  int ran = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PanicHandler([&] { ++ran; }));
  EXPECT_FALSE(PanicHandlerWithDebugString("abc", [&] { ++ran; }));
  EXPECT_FALSE(PanicHandlerWithDebugBuf("info", Bytes{1, 2}, [&] { ++ran; }));
  EXPECT_FALSE(PanicHandlerWithPrint([&] { ++ran; }));
  HandlePanic(Recovered{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ran, 4);
  EXPECT_FALSE(FileIsExists("log"));
  EXPECT_EQ(DumpSequence(), seq);
}

TEST_F(PanicDump, NameFollowsTheRule) {
  EXPECT_EQ(DumpFileName("log/", "app", 4242, 1, "20261214"), "log/app-4242-1-20261214-dump.log");
}

TEST_F(PanicDump, PanicHandlerWritesFileAndConsole) {
  const std::string name = nextName();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(PanicHandler([] { EphgateDumpTestFails(0); }));
  const std::string out = testing::internal::GetCapturedStdout();

  const auto lines = splitLines(out);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "存储异常到文件:  " + name);
  EXPECT_EQ(lines[1], "has error boom debug stack output:");
  EXPECT_NE(out.find("EphgateDumpTestFails(int)"), std::string::npos) << out;

  const mode_t mask = umask(0);
  umask(mask);
  struct stat st{};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
  const std::string file = readAll(name);
  EXPECT_EQ(file.rfind("boom\r\n========\r\n", 0), 0u) << file;
  EXPECT_NE(file.find("EphgateDumpTestFails(int)"), std::string::npos);
}

TEST_F(PanicDump, EveryKindOfFailureIsCaught) {
  struct Case {
    int how;
    const char* first_line;
  };
  const Case cases[] = {{0, "boom"}, {1, "runtime trouble"}, {2, "unknown exception"}};
  for (const auto& c : cases) {
    const std::string name = nextName();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(PanicHandler([&] { EphgateDumpTestFails(c.how); }));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(readAll(name).rfind(std::string(c.first_line) + "\r\n========\r\n", 0), 0u) << c.how;
  }
}

TEST_F(PanicDump, TwoPanicsGiveConsecutiveFiles) {
  const int32_t seq = DumpSequence();
  testing::internal::CaptureStdout();
  PanicHandler([] { Panic("one"); });
  PanicHandler([] { Panic("two"); });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(DumpSequence(), seq + 2);
  const auto pid = int64_t(getpid());
  EXPECT_EQ(readAll(DumpFileName("log/", "test_utils", pid, seq + 1, today())).substr(0, 5), "one\r\n");
  EXPECT_EQ(readAll(DumpFileName("log/", "test_utils", pid, seq + 2, today())).substr(0, 5), "two\r\n");
}

TEST_F(PanicDump, ExistingFileIsAppendedTo) {
  const std::string name = nextName();
  ASSERT_TRUE(ForceCreatePath("log"));
  ASSERT_FALSE(WriteFile(name, std::string("earlier\n")));
  testing::internal::CaptureStdout();
  PanicHandler([] { Panic("later"); });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(name).rfind("earlier\nlater\r\n", 0), 0u);
}

TEST_F(PanicDump, DebugStringEndsWithTheData) {
  const std::string name = nextName();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(PanicHandlerWithDebugString("abc", [] { EphgateDumpTestFails(0); }));
  const std::string out = testing::internal::GetCapturedStdout();
  // The stack is not echoed.
  EXPECT_EQ(out, "存储异常到文件:  " + name + "\nhas error boom debug stack output:\n");
  const std::string file = readAll(name);
  EXPECT_EQ(file.rfind("boom\r\n========\r\n", 0), 0u);
  EXPECT_NE(file.find("EphgateDumpTestFails(int)"), std::string::npos);
  const std::string tail = "\n数据:abc";
  ASSERT_GE(file.size(), tail.size());
  EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
}

TEST_F(PanicDump, DebugBufStampsTheValueAndEndsWithHex) {
  const std::string name = nextName();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(PanicHandlerWithDebugBuf("frame 1005", Bytes{0xD3, 0x00, 0x0A}, [] { EphgateDumpTestFails(0); }));
  const std::string out = testing::internal::GetCapturedStdout();
  const auto lines = splitLines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "存储异常到文件:  " + name);
  // The stack follows on the same line.
  EXPECT_EQ(lines[1].rfind("has error boom debug stack output: ", 0), 0u) << lines[1];
  EXPECT_NE(out.find("EphgateDumpTestFails(int)"), std::string::npos);

  const std::string file = readAll(name);
  // "[2026-12-14 08:09:10]boom\r\n========\r\n"
  const std::string shape = "[dddd-dd-dd dd:dd:dd]boom\r\n========\r\n";
  ASSERT_GE(file.size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(file[i] >= '0' && file[i] <= '9') << file.substr(0, 40);
    } else {
      EXPECT_EQ(file[i], shape[i]) << file.substr(0, 40);
    }
  }
  const std::string tail = "\n信息:frame 1005\n数据:D3 00 0A ";
  ASSERT_GE(file.size(), tail.size());
  EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
}

TEST_F(PanicDump, PrintWritesOneLineAndNoFile) {
  const int32_t seq = DumpSequence();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(PanicHandlerWithPrint([] { EphgateDumpTestFails(0); }));
  const std::string out = testing::internal::GetCapturedStdout();
  // The stack prints as the decimal values of its bytes.
  const std::string head = "err:boom, stack:[", tail = "]\n";
  ASSERT_GT(out.size(), head.size() + tail.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  const std::string body = out.substr(head.size(), out.size() - head.size() - tail.size());
  EXPECT_EQ(body.find_first_not_of("0123456789 "), std::string::npos) << out.substr(0, 80);
  EXPECT_EQ(body.find("  "), std::string::npos);
  EXPECT_FALSE(FileIsExists("log"));
  EXPECT_EQ(DumpSequence(), seq);
}

TEST_F(PanicDump, HookThatHandlesStopsEverything) {
  struct Case {
    const char* name;
    std::function<bool()> run;
    AnyList extras;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return PanicHandler([] { Panic("h"); }); }, {}},
      {"string", [] { return PanicHandlerWithDebugString("abc", [] { Panic("h"); }); }, {Any("abc")}},
      {"buf",
       [] { return PanicHandlerWithDebugBuf("inf", Bytes{0x0A, 0xFF}, [] { Panic("h"); }); },
       {Any("inf"), Any("0A FF ")}},
      {"print", [] { return PanicHandlerWithPrint([] { Panic("h"); }); }, {}},
  };
  for (const auto& c : cases) {
    Any seen_value;
    AnyList seen_extras;
    SetPanicHook([&](const Any& v, const AnyList& extras) {
      seen_value = v;
      seen_extras = extras;
      return true;
    });
    const int32_t seq = DumpSequence();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.run()) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(seen_value, Any("h")) << c.name;
    EXPECT_EQ(Any(seen_extras), Any(c.extras)) << c.name;
    EXPECT_FALSE(FileIsExists("log")) << c.name;
    EXPECT_EQ(DumpSequence(), seq) << c.name;
  }
}

TEST_F(PanicDump, HookThatDeclinesLetsTheDumpHappen) {
  int asked = 0;
  SetPanicHook([&](const Any&, const AnyList&) {
    ++asked;
    return false;
  });
  const std::string name = nextName();
  testing::internal::CaptureStdout();
  PanicHandler([] { Panic("x"); });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(FileIsExists(name));
}

TEST_F(PanicDump, UnwritableDirectoryIsReportedAndThePanicStillEnds) {
  // A plain file where the directory should be.
  ASSERT_FALSE(WriteFile("log", std::string("not a directory")));
  struct Case {
    const char* name;
    std::function<bool()> run;
    bool on_stderr;
    std::vector<std::string> extra_lines;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return PanicHandler([] { Panic("lost"); }); }, true, {}},
      {"string", [] { return PanicHandlerWithDebugString("abc", [] { Panic("lost"); }); }, false, {"数据: abc"}},
      {"buf",
       [] { return PanicHandlerWithDebugBuf("inf", Bytes{0x01}, [] { Panic("lost"); }); },
       false,
       {"信息: inf", "数据: 01 "}},
  };
  for (const auto& c : cases) {
    const std::string name = nextName();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.run()) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string& report = c.on_stderr ? err : out;
    EXPECT_EQ((c.on_stderr ? out : err), "") << c.name;
    EXPECT_EQ(
        report.rfind("存储异常文件失败: open " + name + ": not a directory\n捕捉到的异常: lost\n异常堆栈信息: ", 0), 0u)
        << c.name << ": " << report;
    std::string tail;
    for (const auto& l : c.extra_lines) tail += "\n" + l;
    tail += "\n";
    ASSERT_GE(report.size(), tail.size()) << c.name;
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << c.name;
  }
}

TEST_F(PanicDump, HandleFormsTakeAPanicCaughtElsewhere) {
  Recovered r = Recover([] { Panic("caught before"); });
  const std::string name = nextName();
  testing::internal::CaptureStdout();
  HandlePanicWithDebugString(r, "ctx");
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(name).rfind("caught before\r\n", 0), 0u);
}

TEST_F(PanicDump, ResultsWrittenBeforeTheFailureStay) {
  int decoded = 0;
  testing::internal::CaptureStdout();
  PanicHandlerWithDebugBuf("x", Bytes{}, [&] {
    decoded = 7;
    Panic("half way");
  });
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(decoded, 7);
}

TEST_F(PanicDump, GoFunc2EndsOnlyThePanickingTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Any seen;
  SetPanicHook([&](const Any& v, const AnyList&) {
    std::lock_guard lk(mu);
    seen = v;
    done = true;
    cv.notify_all();
    return true;
  });
  ASSERT_FALSE(GoFunc2([] { Panic("in task"); }, "dumper"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; }));
  EXPECT_EQ(seen, Any("in task"));
}

class ConcurrencyPanicDump : public PanicDump {};

TEST_F(ConcurrencyPanicDump, SimultaneousPanicsGetTheirOwnFiles) {
  constexpr int kTasks = 6;
  const int32_t seq = DumpSequence();
  testing::internal::CaptureStdout();
  std::vector<std::thread> ts;
  for (int i = 0; i < kTasks; ++i) {
    ts.emplace_back([i] { PanicHandler([i] { Panic(Sprintf("task %d", i)); }); });
  }
  for (auto& t : ts) t.join();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(DumpSequence(), seq + kTasks);
  std::vector<bool> seen(kTasks, false);
  for (int k = 1; k <= kTasks; ++k) {
    const std::string file = readAll(DumpFileName("log/", "test_utils", getpid(), seq + k, today()));
    const int i = file.size() > 5 ? file[5] - '0' : -1;
    ASSERT_TRUE(i >= 0 && i < kTasks) << file.substr(0, 20);
    EXPECT_EQ(file.rfind(Sprintf("task %d\r\n========\r\n", i), 0), 0u);
    EXPECT_FALSE(seen[size_t(i)]);
    seen[size_t(i)] = true;
  }
}

TEST(PanicCaptureFlagOff, GoFunc2RunsBareAndAPanicEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PanicCaptureFlag = 0;
        (void)GoFunc2(
            [] { Panic("uncaught in bare task"); });  // a task that does not start dies of nothing: the test fails
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "uncaught in bare task");
}

TEST(CallStack, StartsAtTheCaller) {
  const std::string s = EphgateDumpTestStackOfCaller();
  EXPECT_EQ(s.rfind("EphgateDumpTestStackOfCaller", 0), 0u) << s;
  EXPECT_EQ(s.find("GetCallStack"), std::string::npos);
}

// Sends standard error into the file, registers it as the fatal log and lets
// DeferFatalRec put standard error back.
[[noreturn]] void redirectAndRestore(const std::string& path) {
  const int saved = dup(2);
  auto opened = File::OpenFile(path, File::OpenWrite | File::OpenTruncate);
  if (opened.second) std::exit(3);
  RedirectStderr(*opened.first);
  SetFatalLog(std::move(opened.first), saved);
  std::fputs("into the file\n", stderr);
  DeferFatalRec();
  std::fputs("back on stderr\n", stderr);
  std::exit(0);
}

TEST(FatalLog, DeferFatalRecRestoresStandardError) {
  // Nothing registered: nothing happens.
  DeferFatalRec();
  char tmpl[] = "/tmp/ephgate-fatal-XXXXXX";
  const int tmpfd = mkstemp(tmpl);
  ASSERT_GE(tmpfd, 0);
  close(tmpfd);
  const std::string path = tmpl;
  EXPECT_EXIT(redirectAndRestore(path), ::testing::ExitedWithCode(0), "back on stderr");
  auto [b, err] = ReadFile(path);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(b.begin(), b.end()), "into the file\n");
  unlink(path.c_str());
}

}  // namespace
}  // namespace ephgate::utils
