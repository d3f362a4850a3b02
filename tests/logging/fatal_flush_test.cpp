// Writing out the log before the process ends: the logger's Flush, and the
// flush a panic that ends the process makes before it aborts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "base/panic.h"
#include "base/task.h"
#include "logging/app_logger.h"
#include "logging/ilogger.h"
#include "logging/safe_logger.h"
#include "logging/temp_dir.h"
#include "logging/type_file_writer.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::logging;
using testutil::ReadText;
using testutil::TempDir;

namespace {

// A file writer whose buffer is written only when it fills, by Flush or by
// Close: what reaches the file shows who wrote it.
std::shared_ptr<LoggerTypeFileWriter> heldBackWriter(const std::string& name) {
  auto w = NewLoggerTypeFileWriter(name);
  w->SetMsgFormat("%M\n");
  w->ConfigFileCacheSize(1 << 20);
  w->ConfigFlushDelay(Hour);
  return w;
}

class FailingWriter : public ILogWriter {
 public:
  void Close() override {}
  void LogWrite(const LogRecordPtr& rec) override {
    if (rec->Msg == "fail") Panic("writer fails");
  }
};

}  // namespace

// Records still queued in the logger and those in a writer's buffer are in
// the file when Flush returns, and the logger goes on.
TEST(ConcurrencyLoggerFlush, QueuedAndBufferedRecordsReachTheFile) {
  TempDir dir;
  auto log = NewSafeLogger(1024);
  auto w = heldBackWriter(dir / "app.log");
  log->AddWriter(w);
  for (int i = 0; i < 3; ++i) log->InfoTypef("STATE", "r%d", i);
  EXPECT_TRUE(log->Flush(60 * Second));
  EXPECT_EQ(ReadText(dir / "app-STATE.log"), "r0\nr1\nr2\n");
  log->InfoTypef("STATE", "after");
  log->Close();
  EXPECT_EQ(ReadText(dir / "app-STATE.log"), "r0\nr1\nr2\nafter\n");
}

// The directory the dying process writes to. A threadsafe death test runs
// the test again in a new process, which finds the directory through the
// environment.
std::string deathDir() {
  if (const char* d = std::getenv("EPHGATE_TEST_FATAL_FLUSH_DIR")) return d;
  char name[] = "/tmp/ephgate-fatal-flush-XXXXXX";
  if (!::mkdtemp(name)) return "";
  ::setenv("EPHGATE_TEST_FATAL_FLUSH_DIR", name, 1);
  return name;
}

struct FatalCase {
  const char* name;
  const char* dies;  // what the dying process prints
  void (*panic)();
  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class ConcurrencyFatalFlushDeathTest : public ::testing::TestWithParam<FatalCase> {};

// A panic that ends the process writes out the log first: a task's panic,
// one out of the entry point (std::terminate), and one in a writer on the
// logger's own task, which then cannot hand anything on: the bounded wait
// gives up on it and the file writer's buffer is written all the same.
TEST_P(ConcurrencyFatalFlushDeathTest, BufferedRecordsReachTheFileBeforeTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  const std::string dir = deathDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/" + c.name + "-STATE.log";
  std::filesystem::remove(file);
  EXPECT_DEATH(
      {
        utils::PanicCaptureFlag.store(0);  // so the writer's panic ends the logger's task
        auto log = NewSafeLogger(1024);
        log->AddWriter(heldBackWriter(dir + "/" + c.name + ".log"));
        log->AddWriter(std::make_shared<FailingWriter>());
        SetLogger(log);
        InstallFatalLogFlush();
        log->InfoTypef("STATE", "before the end");
        c.panic();
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      c.dies);
  EXPECT_EQ(ReadText(file), "before the end\n");
  std::filesystem::remove(file);
  ::rmdir(dir.c_str());  // when empty; the next dying process's writer makes it again
}

// Named so that the ThreadSanitizer run (tests beginning with Concurrency)
// takes them.
INSTANTIATE_TEST_SUITE_P(
    ConcurrencyPanics, ConcurrencyFatalFlushDeathTest,
    ::testing::Values(FatalCase{"task", "panic: task fails", [] { (void)Go([] { Panic("task fails"); }, "dying"); }},
                      FatalCase{"entry", "entry point fails", [] { []() noexcept { Panic("entry point fails"); }(); }},
                      FatalCase{"logger", "panic: writer fails", [] { DefaultILogger()->Info("fail"); }}),
    [](const ::testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });
