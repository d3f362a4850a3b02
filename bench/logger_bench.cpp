// The logger: cost of one call on the caller's task, the cost of a call that
// finds the queue full, and records per second written to a file; against
// spdlog's asynchronous logger writing the same line.
//
// Both loggers get the same message and a line with date, time, zone, level,
// message and call site. The call-cost runs use a fixed number of calls and a
// queue large enough that nothing is dropped or waited for, so every call
// takes the whole path.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "logging/log_record.h"
#include "logging/safe_logger.h"

#ifdef EPHGATE_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

using namespace ephgate;
using namespace ephgate::logging;

constexpr const char* kPattern = "[%D %T] [%L] %M (%s)\r\n";
constexpr int64_t kCallsPerThread = 50000;
constexpr int kSustainedRecords = 200000;

std::string benchFile(const char* name) { return std::string("/tmp/ephgate-bench-") + name + ".log"; }

// Writes each record as one line to a buffered file.
class FileWriter : public ILogWriter {
 public:
  explicit FileWriter(const std::string& path) : f_(std::fopen(path.c_str(), "w")) {
    if (f_) std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
  }
  ~FileWriter() override {
    if (f_) std::fclose(f_);
  }
  void LogWrite(const LogRecordPtr& r) override {
    line_.clear();
    AppendLogRecord(line_, kPattern, r.get());
    if (f_) std::fwrite(line_.data(), 1, line_.size(), f_);
  }
  void Close() override {
    if (f_) std::fflush(f_);
  }

 private:
  std::FILE* f_;
  std::string line_;
};

// Holds the writer task inside LogWrite until released, so the queue fills.
class StuckWriter : public ILogWriter {
 public:
  std::atomic<bool> release{false};
  void LogWrite(const LogRecordPtr&) override {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Close() override {}
};

struct Shared {
  std::shared_ptr<SafeLogger> log;
  std::shared_ptr<ILogger> prev;
};
Shared g;

void BM_LogCall_Ephgate(benchmark::State& st) {
  if (st.thread_index() == 0) {
    g.log = NewSafeLogger(0);  // nothing dropped: every call queues its record
    g.log->AddWriter(std::make_shared<FileWriter>(benchFile("ephgate-call")));
    g.prev = DefaultILogger();
    SetLogger(g.log);
  }
  int64_t i = 0;
  for (auto _ : st) {
    DefaultILogger()->Infof("client %d sent %d bytes to %s", i, i * 3, "caster");
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    SetLogger(g.prev);
    g.log->Close();
    g.log.reset();
  }
}
BENCHMARK(BM_LogCall_Ephgate)->Iterations(kCallsPerThread)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogCall_EphgateQueueFull(benchmark::State& st) {
  // The service's queue of 1024 with the writer stuck: every call is dropped
  // and must still return at once.
  static std::shared_ptr<StuckWriter> stuck;
  if (st.thread_index() == 0) {
    g.log = NewSafeLogger(1024);
    stuck = std::make_shared<StuckWriter>();
    g.log->AddWriter(stuck);
    // The one queue-full warning would land between the results.
    if (!std::freopen("/dev/null", "w", stderr)) std::perror("freopen");
    for (int k = 0; k < 1100; ++k) g.log->Infof("fill %d", k);
  }
  int64_t i = 0;
  for (auto _ : st) {
    g.log->Infof("client %d sent %d bytes to %s", i, i * 3, "caster");
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    stuck->release = true;
    g.log->Close();
    g.log.reset();
  }
}
BENCHMARK(BM_LogCall_EphgateQueueFull)->Threads(1)->Threads(4)->UseRealTime();

void BM_Sustained_Ephgate(benchmark::State& st) {
  for (auto _ : st) {
    auto log = NewSafeLogger(0);
    log->AddWriter(std::make_shared<FileWriter>(benchFile("ephgate-sustained")));
    for (int i = 0; i < kSustainedRecords; ++i) log->Infof("client %d sent %d bytes to %s", i, i * 3, "caster");
    log->Close();  // returns once every record is in the file
  }
  st.SetItemsProcessed(st.iterations() * kSustainedRecords);
}
BENCHMARK(BM_Sustained_Ephgate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

#ifdef EPHGATE_HAVE_SPDLOG

std::shared_ptr<spdlog::async_logger> makeSpdlog(const std::string& file, size_t queue,
                                                 std::shared_ptr<spdlog::details::thread_pool>& pool) {
  pool = std::make_shared<spdlog::details::thread_pool>(queue, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
  auto l = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  l->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S %z] [%l] %v (%s.%!:%#)",
                                                               spdlog::pattern_time_type::local, "\r\n"));
  return l;
}

std::shared_ptr<spdlog::async_logger> g_spd;
std::shared_ptr<spdlog::details::thread_pool> g_pool;

void BM_LogCall_Spdlog(benchmark::State& st) {
  if (st.thread_index() == 0) g_spd = makeSpdlog(benchFile("spdlog-call"), 1 << 18, g_pool);
  int64_t i = 0;
  for (auto _ : st) {
    g_spd->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
               "client {} sent {} bytes to {}", i, i * 3, "caster");
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    g_spd.reset();
    g_pool.reset();  // drains the queue and joins the worker
  }
}
BENCHMARK(BM_LogCall_Spdlog)->Iterations(kCallsPerThread)->Threads(1)->Threads(4)->UseRealTime();

void BM_Sustained_Spdlog(benchmark::State& st) {
  for (auto _ : st) {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    auto l = makeSpdlog(benchFile("spdlog-sustained"), 8192, pool);
    for (int i = 0; i < kSustainedRecords; ++i)
      l->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
             "client {} sent {} bytes to {}", i, i * 3, "caster");
    l.reset();
    pool.reset();  // every record is in the file once the pool is gone
  }
  st.SetItemsProcessed(st.iterations() * kSustainedRecords);
}
BENCHMARK(BM_Sustained_Spdlog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

#endif

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the allocator, so a backlog built in one run is
  // reused by the next instead of being faulted in page by page again (the
  // service's queue of 1024 records never grows a backlog that large).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
