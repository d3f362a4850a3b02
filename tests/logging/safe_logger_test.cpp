// The asynchronous logger: messages, call sites, the bounded queue, Close and
// failing writers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "logging/console_writer.h"
#include "logging/safe_logger.h"
#include "tasks/capture_fd.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::logging;

namespace {

// Keeps every record; can hold the writer task inside LogWrite.
class CollectWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& r) override {
    std::unique_lock<std::mutex> lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    recs_.push_back(r);
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    ++closes_;
  }
  std::string String() const override { return "collect"; }

  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (at most 10 s) until n calls entered LogWrite / n records were kept.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  bool WaitRecords(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return recs_.size() >= n; });
  }
  std::vector<LogRecordPtr> Records() {
    std::lock_guard<std::mutex> lk(mu_);
    return recs_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> m;
    for (const auto& r : Records()) m.push_back(r->Msg);
    return m;
  }
  int Closes() {
    std::lock_guard<std::mutex> lk(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  int closes_ = 0;
  std::vector<LogRecordPtr> recs_;
};

struct Fixture {
  std::shared_ptr<SafeLogger> log;
  std::shared_ptr<CollectWriter> w = std::make_shared<CollectWriter>();
  explicit Fixture(int64_t max = 1024) : log(NewSafeLogger(max)) { log->AddWriter(w); }
  ~Fixture() {
    w->Release();
    log->Close();
  }
};

TEST(SafeLoggerTest, MessageForms) {
  Fixture f;
  f.log->Debug("a", 1, 2, "b");
  f.log->Infof("%d%%");
  f.log->Infof("%d", 5);
  f.log->Infof("", 1, 2);
  f.log->Err(Error::New("boom"));
  f.log->WarnTypef("GNSS-WARN", "x=%v", 1.5);
  ASSERT_TRUE(f.w->WaitRecords(6));
  auto recs = f.w->Records();
  EXPECT_EQ(f.w->Messages(), (std::vector<std::string>{"a1 2b", "%d%%", "5", "1 2", "boom", "x=1.5"}));
  EXPECT_EQ(recs[0]->Level, LevelDebug);
  EXPECT_EQ(recs[1]->Level, LevelInfo);
  EXPECT_EQ(recs[4]->Level, LevelError);
  EXPECT_EQ(recs[5]->Level, LevelWarn);
  EXPECT_EQ(recs[5]->Typestr, "GNSS-WARN");
  EXPECT_EQ(recs[0]->Typestr, "");
}

TEST(SafeLoggerTest, OwnLevelsAndRawRecords) {
  Fixture f;
  f.log->Logf(3, "t%d", 3);
  f.log->LogTypef("STATE", 7, "seven");
  f.log->LogMsgRaw("RAW", Bytes{1, 2, 3}, "n=%d", 3);
  f.log->LogMsgRaw("RAW", Bytes{}, "kept %d");
  ASSERT_TRUE(f.w->WaitRecords(4));
  auto recs = f.w->Records();
  EXPECT_EQ(recs[0]->Level, 3);
  EXPECT_EQ(recs[0]->Msg, "t3");
  EXPECT_EQ(recs[1]->Level, 7);
  EXPECT_EQ(recs[1]->Typestr, "STATE");
  EXPECT_EQ(recs[2]->Level, LevelInfo);
  EXPECT_EQ(recs[2]->Msg, "n=3");
  EXPECT_EQ(recs[2]->Buf, (Bytes{1, 2, 3}));
  EXPECT_EQ(recs[2]->Source, "");
  EXPECT_EQ(recs[3]->Msg, "kept %d");
}

TEST(SafeLoggerTest, SourceIsTheCallSite) {
  Fixture f;
  const int line_f = __LINE__ + 1;
  f.log->Infof("x");
  const int line_plain = __LINE__ + 1;
  f.log->Warn("y");
  ASSERT_TRUE(f.w->WaitRecords(2));
  auto recs = f.w->Records();
  const std::string site = "logging/safe_logger_test.SafeLoggerTest_SourceIsTheCallSite_Test::TestBody:";
  EXPECT_EQ(recs[0]->Source, site + std::to_string(line_f));
  EXPECT_EQ(recs[1]->Source, site + std::to_string(line_plain));
  Bytes b = FormatLogRecord("(%s)", recs[0]);
  EXPECT_EQ(std::string(b.begin(), b.end()),
            "(safe_logger_test.SafeLoggerTest_SourceIsTheCallSite_Test::TestBody:" + std::to_string(line_f) + ")");
  EXPECT_FALSE(recs[0]->Created.IsZero());
}

TEST(SafeLoggerTest, FullQueueDropsWithOneWarning) {
  testutil::CaptureFd err(2);
  Fixture f(3);
  f.w->Hold();
  f.log->Info("r1");
  ASSERT_TRUE(f.w->WaitEntered(1));  // the writer task is held inside r1
  f.log->Info("r2");
  f.log->Info("r3");
  f.log->Info("r4");
  EXPECT_EQ(f.log->CacheCount(), 3);
  // Neither call waits, although nothing is written meanwhile.
  f.log->Info("dropped with the warning");
  f.log->Info("dropped silently");
  EXPECT_EQ(f.log->CacheCount(), 3);
  const std::string text = err.Text();
  EXPECT_EQ(testutil::CountOf(text, "日志堆积"), 1) << text;
  EXPECT_NE(text.find("日志堆积[3]已经满了, 最大缓存数量[3], 压入日志将被忽略, 当前日志执行:collect, 耗时:"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
  f.w->Release();
  ASSERT_TRUE(f.w->WaitRecords(4));
  f.log->Close();
  EXPECT_EQ(f.w->Messages(), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

TEST(SafeLoggerTest, NoLimitNeverDrops) {
  for (int64_t max : {0, -1}) {
    Fixture f(max);
    f.w->Hold();
    f.log->Info("first");
    ASSERT_TRUE(f.w->WaitEntered(1));
    for (int i = 0; i < 3000; ++i) f.log->Infof("n%d", i);
    EXPECT_EQ(f.log->CacheCount(), 3000);
    f.w->Release();
    ASSERT_TRUE(f.w->WaitRecords(3001));
  }
}

TEST(SafeLoggerTest, CloseWritesQueuedRecordsThenClosesWriters) {
  Fixture f;
  auto second = std::make_shared<CollectWriter>();
  f.log->AddWriter(second);
  for (int i = 0; i < 200; ++i) f.log->Infof("n%d", i);
  f.log->Close();
  EXPECT_EQ(f.w->Records().size(), 200u);
  EXPECT_EQ(second->Records().size(), 200u);
  EXPECT_EQ(f.w->Closes(), 1);
  EXPECT_EQ(second->Closes(), 1);
  // A second Close returns at once; later calls are accepted and never written.
  f.log->Close();
  f.log->Info("after close");
  EXPECT_EQ(f.w->Closes(), 1);
  EXPECT_EQ(f.w->Records().size(), 200u);
}

TEST(SafeLoggerTest, CloseOfAnIdleLoggerReturns) {
  auto log = NewSafeLogger(8);
  auto w = std::make_shared<CollectWriter>();
  log->AddWriter(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the writer task sleeps
  log->Close();
  EXPECT_EQ(w->Closes(), 1);
}

TEST(SafeLoggerTest, RemovedWriterGetsNothingMore) {
  Fixture f;
  auto other = std::make_shared<CollectWriter>();
  f.log->AddWriter(other);
  f.log->Info("both");
  ASSERT_TRUE(other->WaitRecords(1));
  f.log->RemoveWriter(other);
  f.log->Info("one");
  ASSERT_TRUE(f.w->WaitRecords(2));
  f.log->Close();
  EXPECT_EQ(other->Messages(), (std::vector<std::string>{"both"}));
  EXPECT_EQ(other->Closes(), 0);
}

// Panics on the message "bad".
class PanicWriter : public ILogWriter {
 public:
  std::atomic<int> written{0};
  std::atomic<int> closes{0};
  void LogWrite(const LogRecordPtr& r) override {
    if (r->Msg == "bad") Panic(Any("writer failed"));
    ++written;
  }
  void Close() override {
    ++closes;
    Panic(Any("close failed"));
  }
};

TEST(SafeLoggerTest, PanickingWriterIsCaughtPerCall) {
  std::atomic<int> panics{0};
  utils::SetPanicHook([&](const Any&, const AnyList&) {
    ++panics;
    return true;  // handled: no dump file
  });
  {
    auto log = NewSafeLogger(64);
    auto bad = std::make_shared<PanicWriter>();
    auto good = std::make_shared<CollectWriter>();
    log->AddWriter(bad);
    log->AddWriter(good);
    log->Info("a");
    log->Info("bad");
    log->Info("c");
    ASSERT_TRUE(good->WaitRecords(3));
    log->Close();
    EXPECT_EQ(good->Messages(), (std::vector<std::string>{"a", "bad", "c"}));
    EXPECT_EQ(bad->written.load(), 2);
    EXPECT_EQ(bad->closes.load(), 1);
    EXPECT_EQ(good->Closes(), 1);  // after the failing Close of the first writer
  }
  utils::SetPanicHook({});
  EXPECT_EQ(panics.load(), 2);
}

// A console writer with a level filter whose lines ("%M") are kept instead
// of printed, each as the message of a record of `lines` (which can hold the
// writer task inside the output).
class FilteredWriter : public LoggerConsoleWriter {
 public:
  FilteredWriter(LogLevel level, LogOp op) {
    SetMsgFormat("%M");
    SetLvlFilter(level, op);
  }
  CollectWriter lines;

 protected:
  void output(const std::string& line) override {
    auto r = std::make_shared<LogRecord>();
    r->Msg = line;
    lines.LogWrite(r);
  }
};

// Counts how often its text form is made.
class CountedText : public Object {
 public:
  mutable std::atomic<int> made{0};
  std::string String() const override {
    ++made;
    return "counted";
  }
};

// With only an INFO writer and the writer task held, a burst of records below
// INFO queues nothing (and formats nothing), so the warning after it still
// finds room in a small queue and is written.
TEST(SafeLoggerTest, RecordsNoWriterTakesAreNotQueued) {
  testutil::CaptureFd err(2);
  auto log = NewSafeLogger(16);
  auto w = std::make_shared<FilteredWriter>(LevelInfo, 2);
  log->AddWriter(w);
  w->lines.Hold();
  log->Info("hold");
  ASSERT_TRUE(w->lines.WaitEntered(1));
  const int64_t before = log->QueuedTotal();
  auto counted = std::make_shared<CountedText>();
  for (int i = 0; i < 3000; ++i) {
    log->Debugf("d%d %v", i, counted);
    log->Debug("plain", i, counted);
    log->DebugTypef("STATE", "typed %v", counted);
    log->Logf(LevelTrace, "t%d", i);
    log->Logf(LevelLV0, "%v", counted);
  }
  EXPECT_EQ(log->QueuedTotal(), before);
  EXPECT_EQ(log->CacheCount(), 0);
  EXPECT_EQ(counted->made.load(), 0);
  log->Warn("after the burst");
  EXPECT_EQ(log->QueuedTotal(), before + 1);
  w->lines.Release();
  ASSERT_TRUE(w->lines.WaitRecords(2));
  log->Close();
  EXPECT_EQ(w->lines.Messages(), (std::vector<std::string>{"hold", "after the burst"}));
  EXPECT_EQ(err.Text().find("日志堆积"), std::string::npos) << err.Text();
}

// The lowest level a logger queues: levels 0 to 7 are logged once each and
// the lowest one the queue took is returned (8: none).
LogLevel lowestQueued(SafeLogger& log) {
  LogLevel lowest = 8;
  for (LogLevel lv = 7; lv >= 0; --lv) {
    const int64_t before = log.QueuedTotal();
    log.Logf(lv, "%d", lv);
    if (log.QueuedTotal() != before) lowest = lv;
  }
  return lowest;
}

TEST(SafeLoggerTest, LowestLevelOfTheAttachedWriters) {
  struct Filter {
    LogLevel level;
    LogOp op;
  };
  const struct {
    const char* name;
    std::vector<Filter> writers;
    LogLevel lowest;
  } cases[] = {
      {"no writer: every record, for the writers added later", {}, 0},
      {"at least INFO", {{LevelInfo, 2}}, LevelInfo},
      {"equal to DEBUG", {{LevelDebug, 1}}, LevelDebug},
      {"at most WARN takes the lowest levels", {{LevelWarn, 3}}, 0},
      {"operation 0", {{LevelError, 0}}, 0},
      {"an unknown operation", {{LevelError, 9}}, 0},
      {"the lower of two", {{LevelError, 2}, {LevelTrace, 2}}, LevelTrace},
      {"an equal filter counts by its level", {{LevelError, 2}, {LevelLV7, 1}}, LevelError},
  };
  for (const auto& c : cases) {
    auto log = NewSafeLogger(0);
    for (const Filter& f : c.writers) log->AddWriter(std::make_shared<FilteredWriter>(f.level, f.op));
    EXPECT_EQ(lowestQueued(*log), c.lowest) << c.name;
    log->Close();
  }
}

// Every change of the writers or of a writer's filter moves the lowest level.
TEST(SafeLoggerTest, LowestLevelFollowsTheWriters) {
  auto log = NewSafeLogger(0);
  auto a = std::make_shared<FilteredWriter>(LevelError, 2);
  auto b = std::make_shared<FilteredWriter>(LevelInfo, 2);
  const struct {
    const char* step;
    std::function<void()> act;
    LogLevel lowest;
  } steps[] = {
      {"attach a at ERROR", [&] { log->AddWriter(a); }, LevelError},
      {"a down to DEBUG", [&] { a->SetLvlFilter(LevelDebug, 2); }, LevelDebug},
      {"attach b at INFO", [&] { log->AddWriter(b); }, LevelDebug},
      {"a up to WARN", [&] { a->SetLvlFilter(LevelWarn, 2); }, LevelInfo},
      {"detach b", [&] { log->RemoveWriter(b); }, LevelWarn},
      {"b, detached, down to LV0", [&] { b->SetLvlFilter(LevelLV0, 2); }, LevelWarn},
      {"detach a: no writer", [&] { log->RemoveWriter(a); }, 0},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(lowestQueued(*log), s.lowest) << s.step;
  }
  log->Close();
}

// The gate is the writers attached at the call: a DEBUG record made while
// only an INFO writer is attached is gone for a DEBUG writer attached next.
TEST(SafeLoggerTest, TheGateIsTheWritersAttachedAtTheCall) {
  auto log = NewSafeLogger(0);
  log->AddWriter(std::make_shared<FilteredWriter>(LevelInfo, 2));
  log->Debug("before");
  auto debug = std::make_shared<FilteredWriter>(LevelDebug, 2);
  log->AddWriter(debug);
  log->Debug("after");
  log->Close();
  EXPECT_EQ(debug->lines.Messages(), (std::vector<std::string>{"after"}));
}

TEST(ConcurrencySafeLogger, ManyTasksKeepTheirOrder) {
  Fixture f(0);
  constexpr int kThreads = 8, kEach = 1500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) f.log->InfoTypef(std::to_string(t), "%d", i);
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(f.w->WaitRecords(size_t(kThreads * kEach)));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : f.w->Records()) {
    const int t = std::stoi(r->Typestr);
    EXPECT_EQ(r->Msg, std::to_string(next[t]));
    ++next[t];
  }
}

TEST(ConcurrencySafeLogger, FullQueueUnderLoadWarnsOnce) {
  testutil::CaptureFd err(2);
  Fixture f(16);
  f.w->Hold();
  f.log->Info("hold");
  ASSERT_TRUE(f.w->WaitEntered(1));
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) f.log->Infof("x%d", i);
    });
  for (auto& t : ts) t.join();
  EXPECT_GE(f.log->CacheCount(), 16);
  EXPECT_EQ(testutil::CountOf(err.Text(), "日志堆积"), 1);
  f.w->Release();
}

}  // namespace
