// The per-type file writer: names, tags, rotation, line formats, file errors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logging/safe_logger.h"
#include "logging/temp_dir.h"
#include "logging/type_file_writer.h"
#include "tasks/capture_fd.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::logging;
using testutil::ListFiles;
using testutil::ReadText;
using testutil::TempDir;
using Files = std::vector<std::string>;

namespace {

// A record of 14 December 2026 09:05:03 CST (or the day after).
LogRecordPtr rec(const std::string& tag, const std::string& msg, LogLevel level = LevelInfo, int day = 14) {
  auto r = std::make_shared<LogRecord>();
  r->Level = level;
  r->Created = Time::Date(2026, 12, day, 9, 5, 3, 0, FixedZone("CST", 8 * 3600));
  r->Source = "gnss/rtcm3_frame.Decode:88";
  r->Typestr = tag;
  r->Msg = msg;
  return r;
}

// Waits (at most 10 s) until pred holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

TEST(TypeFileWriterTest, OneDatedFilePerTag) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app-%E.log");
  w->LogWrite(rec("STATE", "a"));
  w->LogWrite(rec("GNSS-WARN", "b"));
  w->LogWrite(rec("", "c"));
  w->LogWrite(rec("STATE", "d"));
  w->Close();
  EXPECT_EQ(ListFiles(dir.Path()), (Files{"app-20261214-GNSS-WARN.log", "app-20261214-STATE.log", "app-20261214.log"}));
  EXPECT_EQ(ReadText(dir / "app-20261214-STATE.log"),
            "[2026-12-14 09:05:03 CST] [INFO] a (gnss/rtcm3_frame.Decode:88)\r\n"
            "[2026-12-14 09:05:03 CST] [INFO] d (gnss/rtcm3_frame.Decode:88)\r\n");
  EXPECT_EQ(ReadText(dir / "app-20261214.log"), "[2026-12-14 09:05:03 CST] [INFO] c (gnss/rtcm3_frame.Decode:88)\r\n");
}

TEST(TypeFileWriterTest, NameSplitsIntoPatternAndExtension) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* ext;
  };
  for (const Case& c : {Case{"log/app.log", "log/app", ".log"}, Case{"log.d/app", "log.d/app", ""},
                        Case{"app", "app", ""}, Case{"a.b.txt", "a.b", ".txt"}}) {
    auto w = NewLoggerTypeFileWriter(c.name);
    EXPECT_EQ(w->CurrentSettings()->filenamefmt, c.pattern) << c.name;
    EXPECT_EQ(w->CurrentSettings()->fileext, c.ext) << c.name;
    w->Close();
  }
}

TEST(TypeFileWriterTest, MissingDirectoriesAreCreatedAndNoExtensionStaysWithout) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "a/log.d/app");
  w->SetMsgFormat("%M\n");
  w->LogWrite(rec("STATE", "x"));
  w->Close();
  EXPECT_EQ(ListFiles(dir.Path()), Files{"a/log.d/app-STATE"});
}

// A tag never names a file outside the log directory, whether it is added
// to the name or printed by the name pattern.
TEST(TypeFileWriterTest, TagsBecomeSafeFileNames) {
  struct Case {
    std::string tag;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"../../evil", "logs/app-______evil.log"},
      {"a/b\\c", "logs/app-a_b_c.log"},
      {"..", "logs/app-__.log"},
      {"v1.2", "logs/app-v1.2.log"},
      {std::string("nul\0x\n\x7f", 7), "logs/app-nul_x__.log"},
      {"插件-1", "logs/app-插件-1.log"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto w = NewLoggerTypeFileWriter(dir / "logs/app.log");
    w->LogWrite(rec(c.tag, "m"));
    w->Close();
    EXPECT_EQ(ListFiles(dir.Path()), Files{c.file}) << c.file;
  }
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "logs/%P/app.log");
  w->LogWrite(rec("../../x", "m"));
  w->Close();
  EXPECT_EQ(ListFiles(dir.Path()), Files{"logs/______x/app-______x.log"});
}

// A formatted name that names a folder, or no file at all, is written to the
// file "_" in that folder, told once on standard error; every other name
// stays as it is.
TEST(TypeFileWriterTest, NameOfAFolderTakesTheFallbackFile) {
  const struct {
    const char* pattern;
    const char* tag;
    const char* msg;
    const char* file;
    bool told;
  } cases[] = {
      {"%M", "", "", "_", true},          {"%M", "", ".", "_", true},
      {"%M", "", "..", "__", false},  // a text's dot run is made safe already
      {"%M", "", "x", "x", false},        {"%M", "STATE", "", "-STATE", false},
      {"%M.log", "", "", ".log", false},  {"%M.log", "", ".", "..log", false},
      {"sub/", "", "m", "sub/_", true},   {"sub/.", "", "m", "sub/_", true},
      {"sub/..", "", "m", "sub/_", true}, {"sub/%M/", "", "a", "sub/a/_", true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.pattern) + " [" + c.tag + "] \"" + c.msg + "\"";
    TempDir dir;
    testutil::CaptureFd err(2);
    auto w = NewLoggerTypeFileWriter(dir / c.pattern);
    w->SetMsgFormat("%M\n");
    for (int i = 0; i < 3; ++i) w->LogWrite(rec(c.tag, c.msg));
    w->Close();
    EXPECT_EQ(ListFiles(dir.Path()), Files{c.file}) << what;
    const std::string line = std::string(c.msg) + "\n";
    EXPECT_EQ(ReadText(dir / c.file), line + line + line) << what;
    const std::string text = err.Text();
    if (c.told) {
      EXPECT_EQ(testutil::CountOf(text, "\n"), 1) << what << ": " << text;
      EXPECT_NE(text.find(" names no file, such records go to \"" + (dir / c.file) + "\" (told once)\n"),
                std::string::npos)
          << what << ": " << text;
    } else {
      EXPECT_EQ(text, "") << what;
    }
  }
}

TEST(TypeFileWriterTest, SafeFileNamePart) {
  EXPECT_EQ(SafeFileNamePart("a/../b"), "a____b");
  EXPECT_EQ(SafeFileNamePart("..."), "___");
  EXPECT_EQ(SafeFileNamePart(".hidden"), ".hidden");
  EXPECT_EQ(SafeFileNamePart("GNSS-WARN"), "GNSS-WARN");
}

TEST(TypeFileWriterTest, LineFormatsAndLevelFilter) {
  struct Case {
    const char* format;  // null: the writer's default
    LogLevel filter_level;
    LogOp op;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, 0, 0,
       "[2026-12-14 09:05:03 CST] [DEBG] d (gnss/rtcm3_frame.Decode:88)\r\n"
       "[2026-12-14 09:05:03 CST] [EROR] e (gnss/rtcm3_frame.Decode:88)\r\n"},
      {"%d %t %P|%L|%M (%s)\n", 0, 0,
       "26-12-14 09:05 T|DEBG|d (rtcm3_frame.Decode:88)\n"
       "26-12-14 09:05 T|EROR|e (rtcm3_frame.Decode:88)\n"},
      {"%L %M\n", LevelWarn, 2, "EROR e\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto w = NewLoggerTypeFileWriter(dir / "app.log");
    if (c.format) w->SetMsgFormat(c.format);
    w->SetLvlFilter(c.filter_level, c.op);
    w->LogWrite(rec("T", "d", LevelDebug));
    w->LogWrite(rec("T", "e", LevelError));
    w->Close();
    EXPECT_EQ(ReadText(dir / "app-T.log"), c.want) << (c.format ? c.format : "default");
  }
}

TEST(TypeFileWriterTest, SizeLimitRotatesTheFullFile) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M");
  w->ConfigMaxFileSize(1000);
  for (int i = 1; i <= 9; ++i) w->LogWrite(rec("S", std::string(299, char('0' + i)) + "\n"));
  w->Close();
  // Records 1-4 complete the first file (1200 bytes), 5-8 the second, 9 starts a third.
  EXPECT_EQ(ListFiles(dir.Path()), (Files{"app-S.log", "app-S.log.1", "app-S.log.2"}));
  auto lines = [](std::string digits) {
    std::string s;
    for (char d : digits) s += std::string(299, d) + "\n";
    return s;
  };
  EXPECT_EQ(ReadText(dir / "app-S.log.2"), lines("1234"));
  EXPECT_EQ(ReadText(dir / "app-S.log.1"), lines("5678"));
  EXPECT_EQ(ReadText(dir / "app-S.log"), lines("9"));
}

TEST(TypeFileWriterTest, RotationKeepsAHundredCopies) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M");
  w->ConfigMaxFileSize(1);  // every record fills a file
  for (int i = 1; i <= 103; ++i) w->LogWrite(rec("", std::to_string(i)));
  w->Close();
  EXPECT_EQ(ListFiles(dir.Path()).size(), 101u);
  EXPECT_EQ(ReadText(dir / "app.log"), "103");
  EXPECT_EQ(ReadText(dir / "app.log.1"), "102");
  EXPECT_EQ(ReadText(dir / "app.log.100"), "3");
}

TEST(TypeFileWriterTest, ASecondRunMovesTheFirstRunsFileAway) {
  TempDir dir;
  for (const char* msg : {"first\n", "second\n"}) {
    auto w = NewLoggerTypeFileWriter(dir / "app-%E.log");
    w->SetMsgFormat("%M");
    w->LogWrite(rec("STATE", msg));
    w->Close();
  }
  EXPECT_EQ(ReadText(dir / "app-20261214-STATE.log.1"), "first\n");
  EXPECT_EQ(ReadText(dir / "app-20261214-STATE.log"), "second\n");
}

// A new day starts a new file with its own size count; the buffered tail of
// the old day reaches its file.
TEST(TypeFileWriterTest, NewDateStartsANewFile) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app-%E.log");
  w->SetMsgFormat("%M");
  w->ConfigFileCacheSize(64 * 1024);
  w->ConfigMaxFileSize(1000);
  const std::string line(299, 'x');
  for (int day : {14, 14, 14, 15, 15, 15}) w->LogWrite(rec("S", line + "\n", LevelInfo, day));
  // The first day's file is complete before the writer is closed.
  EXPECT_TRUE(eventually([&] { return ReadText(dir / "app-20261214-S.log").size() == 900; }));
  w->Close();
  EXPECT_EQ(ListFiles(dir.Path()), (Files{"app-20261214-S.log", "app-20261215-S.log"}));
  EXPECT_EQ(ReadText(dir / "app-20261215-S.log").size(), 900u);
}

TEST(TypeFileWriterTest, BufferedRecordsReachTheFileOnClose) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M");
  w->ConfigFileCacheSize(1 << 20);
  w->ConfigFlushDelay(Hour);  // the buffer waits for Close
  w->LogWrite(rec("", "kept"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "app.log"); }));
  EXPECT_EQ(ReadText(dir / "app.log"), "");
  w->Close();
  EXPECT_EQ(ReadText(dir / "app.log"), "kept");
}

// A buffered tail that cannot reach the disk at Close is reported, not lost in silence.
TEST(TypeFileWriterTest, TailThatCannotBeWrittenAtCloseIsReported) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M");
  w->ConfigFileCacheSize(1 << 20);
  w->ConfigFlushDelay(Hour);  // the tail waits for Close
  w->LogWrite(rec("", std::string(8192, 'x')));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "app.log"); }));
  // Files of this process may not grow past 4 KiB while the writer closes:
  // the tail's write stops there with EFBIG (the signal it raises is ignored).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit small{4096, old.rlim_max};
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  std::string reported;
  {
    testutil::CaptureFd err(2);
    const int set = ::setrlimit(RLIMIT_FSIZE, &small);
    w->Close();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(set, 0);
    reported = err.Text();
  }
  EXPECT_EQ(reported, "FileLogWriter(" + (dir / "app") + ") flush err " +
                          PathError("write", dir / "app.log", EFBIG).Text() + "\n");
  EXPECT_EQ(ReadText(dir / "app.log").size(), 4096u);
}

// A timer flush that keeps failing (here the file may not grow past 4 KiB)
// writes one line, not one per attempt; the failures after it are counted
// in one more line at Close. The buffer is written once the file may grow.
TEST(ConcurrencyTypeFileWriter, FailingTimerFlushesWriteBoundedLines) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M");
  w->ConfigFileCacheSize(1 << 20);
  w->ConfigFlushDelay(Millisecond);
  w->ConfigDropWarnEvery(Hour);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit small{4096, old.rlim_max};
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  testutil::CaptureFd err(2);
  const int set = ::setrlimit(RLIMIT_FSIZE, &small);
  w->LogWrite(rec("", std::string(8192, 'x')));
  const bool retried = eventually([&] { return w->FileWriteCount() >= 5; });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(set, 0);
  EXPECT_TRUE(retried) << w->FileWriteCount();
  EXPECT_TRUE(eventually([&] { return ReadText(dir / "app.log").size() == 8192; }));
  const std::string line =
      "FileLogWriter(" + (dir / "app") + ") flush err " + PathError("write", dir / "app.log", EFBIG).Text();
  EXPECT_EQ(err.Text(), line + "\n");
  w->Close();
  EXPECT_EQ(testutil::CountOf(err.Text(), line), 2) << err.Text();
  EXPECT_EQ(err.Text().find(line + " ("), line.size() + 1) << err.Text();
  EXPECT_NE(err.Text().find(" failed flushes since the last line)\n"), std::string::npos) << err.Text();
}

// An unwritable directory: one error line per record, nothing written, and
// the first record after it became writable is written.
TEST(TypeFileWriterTest, UnwritableDirectoryReportsEachRecord) {
  TempDir dir;
  testutil::WriteText(dir / "blocked", "a file where the directory should be");
  auto w = NewLoggerTypeFileWriter(dir / "blocked/app.log");
  w->SetMsgFormat("%M\n");
  const std::string want = "FileLogWriter(\"" + (dir / "blocked/app") + "\"): open " + (dir / "blocked/app-STATE.log") +
                           ": not a directory\n";
  testutil::CaptureFd err(2);
  for (int i = 0; i < 3; ++i) w->LogWrite(rec("STATE", "lost"));
  EXPECT_TRUE(eventually([&] { return testutil::CountOf(err.Text(), want) == 3; })) << err.Text();
  std::filesystem::remove(dir / "blocked");
  std::filesystem::create_directory(dir / "blocked");
  w->LogWrite(rec("STATE", "written"));
  w->Close();
  EXPECT_EQ(err.Text(), want + want + want);
  EXPECT_EQ(ReadText(dir / "blocked/app-STATE.log"), "written\n");
}

// Without a write buffer a record is in the file as soon as it is written,
// not only at Close; each of a run of records written together as well.
TEST(TypeFileWriterTest, UnbufferedRecordsReachTheFileAtOnce) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M\n");
  w->LogWrite(rec("STATE", "one"));
  EXPECT_TRUE(eventually([&] { return ReadText(dir / "app-STATE.log") == "one\n"; }));
  std::string want = "one\n";
  for (int i = 0; i < 500; ++i) {
    w->LogWrite(rec("STATE", std::to_string(i)));
    want += std::to_string(i) + "\n";
  }
  EXPECT_TRUE(eventually([&] { return ReadText(dir / "app-STATE.log") == want; }));
  w->Close();
}

// A quiet tag with a large buffer: each record reaches the file about a
// second after it was written, without Close, and so does the next one.
TEST(ConcurrencyTypeFileWriter, QuietRecordsReachTheFileWithoutClose) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M\n");
  w->ConfigFileCacheSize(1 << 20);
  w->LogWrite(rec("STATE", "started"));
  EXPECT_TRUE(testutil::PollUntil([&] { return ReadText(dir / "app-STATE.log") == "started\n"; }, 60000))
      << ReadText(dir / "app-STATE.log");
  w->LogWrite(rec("STATE", "later"));
  EXPECT_TRUE(testutil::PollUntil([&] { return ReadText(dir / "app-STATE.log") == "started\nlater\n"; }, 60000))
      << ReadText(dir / "app-STATE.log");
  EXPECT_EQ(w->FileWriteCount(), 2);
  w->Close();
}

// A burst keeps the batching: ten and a half buffers' worth of records are
// ten whole buffers and one tail, eleven writes. The burst is written under a
// delay of an hour, so no buffer goes by the timer however slowly it fills;
// the tail then goes by the timer (the delay set to a second) or by Flush.
TEST(ConcurrencyTypeFileWriter, BurstWritesWholeBuffers) {
  constexpr size_t kBuf = 4096, kLine = 64, kRecords = 10 * kBuf / kLine + kBuf / kLine / 2;
  struct Case {
    const char* name;
    bool byTimer;
  };
  for (const Case& c : {Case{"timer", true}, Case{"flush", false}}) {
    TempDir dir;
    auto w = NewLoggerTypeFileWriter(dir / "app.log");
    w->SetMsgFormat("%M\n");
    w->ConfigFileCacheSize(int64_t(kBuf));
    w->ConfigFlushDelay(Hour);
    const std::string line(kLine - 1, 'x');
    for (size_t i = 0; i < kRecords; ++i) w->LogWrite(rec("S", line));
    const std::string path = dir / "app-S.log";
    EXPECT_TRUE(testutil::PollUntil([&] { return ReadText(path).size() >= 10 * kBuf; }, 60000)) << c.name;
    EXPECT_EQ(ReadText(path).size(), 10 * kBuf) << c.name;
    EXPECT_EQ(w->FileWriteCount(), 10) << c.name;
    if (c.byTimer) {
      w->ConfigFlushDelay(Second);
    } else {
      w->Flush(60 * Second);
    }
    EXPECT_TRUE(testutil::PollUntil([&] { return ReadText(path).size() == kRecords * kLine; }, 60000))
        << c.name << ": " << ReadText(path).size();
    EXPECT_EQ(w->FileWriteCount(), 11) << c.name;
    w->Close();
    EXPECT_EQ(w->FileWriteCount(), 11) << c.name;
  }
}

TEST(TypeFileWriterTest, NothingIsWrittenAfterClose) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->Close();
  w->LogWrite(rec("", "late"));
  w->Close();
  EXPECT_TRUE(ListFiles(dir.Path()).empty());
}

// Through the logger: one task per tag in parallel, each tag's records in
// the order logged.
TEST(ConcurrencyTypeFileWriter, TagsInParallelKeepTheirOrder) {
  TempDir dir;
  auto logger = NewSafeLogger(0);
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M\n");
  w->ConfigFileCacheSize(256);
  logger->AddWriter(w);
  constexpr int kTags = 4, kEach = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kTags; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger->InfoTypef("T" + std::to_string(t), "%d", i);
    });
  }
  for (auto& t : ts) t.join();
  logger->Close();
  for (int t = 0; t < kTags; ++t) {
    std::string want;
    for (int i = 0; i < kEach; ++i) want += std::to_string(i) + "\n";
    EXPECT_EQ(ReadText(dir / ("app-T" + std::to_string(t) + ".log")), want) << t;
  }
}

namespace {

int64_t countLines(const std::string& text) { return int64_t(std::count(text.begin(), text.end(), '\n')); }

// The counts of the writer's drop reports in text: the sum of the records each
// line says it dropped, and the running total of the last line.
std::pair<int64_t, int64_t> dropReports(const std::string& text) {
  int64_t sum = 0, last_total = -1;
  const std::string dropped = "丢弃日志[", total = "累计丢弃[";
  for (size_t at = text.find(dropped); at != std::string::npos; at = text.find(dropped, at + 1)) {
    sum += std::stoll(text.substr(at + dropped.size()));
    const size_t t = text.find(total, at);
    if (t != std::string::npos) last_total = std::stoll(text.substr(t + total.size()));
  }
  return {sum, last_total};
}

}  // namespace

// A tag whose queue is full loses the records that do not fit, and says how
// many: at once for the first one, the rest (rate-limited) at the latest on
// Close. What was accepted reaches the file in order.
TEST(TypeFileWriterTest, RefusedRecordsAreCountedAndReported) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M\n");
  testutil::TestGate gate;
  // Holds the tag's one worker, so the records pile up in its queue.
  ASSERT_FALSE(w->TaskWorker()->PostTaskFunc(Any(std::string("STATE")), [&] { gate.Wait(); }));
  ASSERT_TRUE(eventually([&] { return gate.Arrived() == 1; }));
  const int64_t limit = w->TaskWorker()->GetChannelMaxQueueSize();
  const int64_t total = limit + 300;
  testutil::CaptureFd err(2);
  for (int64_t i = 0; i < total; ++i) w->LogWrite(rec("STATE", std::to_string(i)));
  EXPECT_EQ(w->DroppedCount(), 300);
  const std::string first = err.Text();
  EXPECT_EQ(dropReports(first), (std::pair<int64_t, int64_t>{1, 1})) << first;
  EXPECT_NE(first.find("FileLogWriter(\"" + (dir / "app.log") + "\"): "), std::string::npos) << first;
  EXPECT_NE(first.find("类型[STATE]"), std::string::npos) << first;
  EXPECT_NE(first.find("超过堆积数量[4096]"), std::string::npos) << first;
  gate.Open();
  w->Close();
  EXPECT_EQ(dropReports(err.Text()), (std::pair<int64_t, int64_t>{300, 300})) << err.Text();
  std::string want;
  for (int64_t i = 0; i < limit; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(ReadText(dir / "app-STATE.log"), want);
}

// A burst through the logger: every record is either in the file or counted
// as dropped, and a drop is never silent.
TEST(ConcurrencyTypeFileWriter, BurstLosesNothingUnreported) {
  TempDir dir;
  auto logger = NewSafeLogger(0);
  auto w = NewLoggerTypeFileWriter(dir / "app.log");
  w->SetMsgFormat("%M\n");
  w->ConfigDropWarnEvery(Millisecond);
  logger->AddWriter(w);
  constexpr int64_t kRecords = 60000;
  testutil::CaptureFd err(2);
  std::thread producer([&] {
    for (int64_t i = 0; i < kRecords; ++i) logger->InfoTypef("STATE", "%d", i);
  });
  producer.join();
  logger->Close();
  const std::string text = ReadText(dir / "app-STATE.log");
  EXPECT_EQ(countLines(text) + w->DroppedCount(), kRecords);
  EXPECT_EQ(dropReports(err.Text()).first, w->DroppedCount()) << err.Text();
  // What reached the file is in the order logged.
  int64_t prev = -1;
  bool ordered = true;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const int64_t v = std::stoll(text.substr(at, nl - at));
    ordered = ordered && v > prev;
    prev = v;
    at = nl + 1;
  }
  EXPECT_TRUE(ordered);
}
