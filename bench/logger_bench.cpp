// The logger: cost of one call on the caller's task, the cost of a call that
// finds the queue full, and records per second that reach the log files;
// against spdlog's asynchronous file logger writing the same line. Then the
// lateness of the default time wheel's one-shot tasks beside Asio's
// steady_timer.
//
// Both loggers get the same message and a line with date, time, zone, level,
// message and call site. The call-cost runs use a fixed number of calls and a
// queue large enough that nothing is dropped or waited for, so every call
// takes the whole path.
//
// The sustained runs take the service's own path end to end: the logger that
// createAppLoggerIn sets up from a log.xml with one file filter (queue of 1024
// records, a per-type file writer with its task engine), 1 and 8 producing
// threads, timed until Close has written everything out. Counted: lines in
// the file per second, and the records lost on the way (the logger's queue
// never blocks a caller; its drops and the writer's are both reported on
// standard error, which the runs send to a file). spdlog's logger blocks its
// callers when its queue of 8192 is full, so it loses nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/app_logger.h"
#include "logging/log_record.h"
#include "logging/log_xml_config.h"
#include "logging/safe_logger.h"
#include "logging/type_file_writer.h"
#include "tasks/default_time_wheel.h"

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

// A directory with a log.xml of one file filter, as the service reads it.
// cachesize 0 writes every record at once; 64K buffers as conf/log.xml does.
struct AppDir {
  std::string dir;
  explicit AppDir(const std::string& cachesize) {
    char name[] = "/tmp/ephgate-bench-app-XXXXXX";
    dir = ::mkdtemp(name) ? name : "/tmp";
    std::ofstream(dir + "/log.xml") << "<logging><filter enabled=\"true\"><tag>file</tag><type>file</type>"
                                       "<level>INFO</level><property name=\"filename\">"
                                    << dir << "/log/bench.log</property><property name=\"format\">"
                                    << "[%D %T] [%L] %M (%s)</property><property name=\"cachesize\">" << cachesize
                                    << "</property></filter></logging>";
  }
  ~AppDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  int64_t lines() const {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/log", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string buf(1 << 16, '\0');
      while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
        n += std::count(buf.data(), buf.data() + in.gcount(), '\n');
    }
    return n;
  }
};

// Standard error of the sustained runs goes to a file: the drop reports
// would land between the results.
struct StderrToFile {
  int saved = -1;
  StderrToFile() {
    std::fflush(stderr);
    saved = ::dup(2);
    const int fd = ::open("/tmp/ephgate-bench-stderr.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~StderrToFile() {
    std::fflush(stderr);
    if (saved >= 0) {
      ::dup2(saved, 2);
      ::close(saved);
    }
  }
};

// range(0): producing threads; range(1): 0 for cachesize 0, 1 for 64K.
void BM_Sustained_Ephgate(benchmark::State& st) {
  const int threads = int(st.range(0));
  const int per_thread = kSustainedRecords / threads;
  const int64_t total = int64_t(per_thread) * threads;
  int64_t lines = 0;
  double secs = 0;
  for (auto _ : st) {
    AppDir app(st.range(1) == 0 ? "0" : "64K");
    StderrToFile quiet;
    auto prev = DefaultILogger();
    std::shared_ptr<SafeLogger> log = createAppLoggerIn(app.dir);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&log, per_thread] {
        for (int i = 0; i < per_thread; ++i)
          log->InfoTypef("STATE", "client %d sent %d bytes to %s", i, i * 3, "caster");
      });
    }
    for (auto& t : ts) t.join();
    log->Close();  // returns once every accepted record is in the file
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SetLogger(prev);
    st.SetIterationTime(s);
    secs += s;
    lines += app.lines();
  }
  st.counters["lines_per_s"] = benchmark::Counter(double(lines) / secs);
  st.counters["lost_pct"] =
      benchmark::Counter(100.0 * double(total * st.iterations() - lines) / double(total * st.iterations()));
  st.SetItemsProcessed(lines);
}
BENCHMARK(BM_Sustained_Ephgate)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The same writers (read from the same log.xml) behind a logger whose queue
// has no limit: nothing is dropped, so this is how fast the writer task, the
// file writer's engine and the file take records when nothing is lost.
void BM_Capacity_Ephgate(benchmark::State& st) {
  const int64_t total = kSustainedRecords;
  double secs = 0;
  for (auto _ : st) {
    AppDir app(st.range(0) == 0 ? "0" : "64K");
    auto log = NewSafeLogger(0);
    if (Error err = SafeLoggerLoadXmlConfiguration(*log, app.dir + "/log.xml")) st.SkipWithError(err.Text().c_str());
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < total; ++i) log->InfoTypef("STATE", "client %d sent %d bytes to %s", i, i * 3, "caster");
    log->Close();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(s);
    secs += s;
    if (const int64_t lines = app.lines(); lines != total) {
      const std::string msg = "records missing: " + std::to_string(total - lines) + " in " + std::to_string(s) + " s";
      st.SkipWithError(msg.c_str());
    }
  }
  st.counters["lines_per_s"] = benchmark::Counter(double(total * st.iterations()) / secs);
  st.SetItemsProcessed(total * st.iterations());
}
BENCHMARK(BM_Capacity_Ephgate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ---- Time wheel lateness -----------------------------------------------------

// Lateness figures of runs due at given delays: p50, p99 and the minimum in
// milliseconds (a negative minimum is a run before its time).
void reportLateness(benchmark::State& st, std::vector<double> late_ms) {
  std::sort(late_ms.begin(), late_ms.end());
  auto at = [&](double q) { return late_ms[std::min(late_ms.size() - 1, size_t(q * double(late_ms.size())))]; };
  st.counters["p50_ms"] = at(0.50);
  st.counters["p99_ms"] = at(0.99);
  st.counters["min_ms"] = late_ms.front();
  st.counters["early_pct"] = 100.0 *
                             double(std::count_if(late_ms.begin(), late_ms.end(), [](double v) { return v < 0; })) /
                             double(late_ms.size());
}

constexpr int kTimers = 400;
constexpr int kMaxDelayMs = 2000;

std::vector<int> timerDelays() {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> d(1, kMaxDelayMs);
  std::vector<int> v(kTimers);
  for (int& x : v) x = d(rng);
  return v;
}

// One-shot tasks on the default wheel (AfterExecute: runs posted to
// DefaultWorkers), at random delays of 1 to 2000 ms.
void BM_TimeWheelLateness(benchmark::State& st) {
  const std::vector<int> delays = timerDelays();
  std::vector<double> late;
  {
    // The first call waits for the wheel to start.
    std::atomic<bool> warm{false};
    tasks::AfterExecute(Any("bench-warm"), Millisecond, [&] { warm = true; });
    while (!warm.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto _ : st) {
    std::mutex mu;
    std::atomic<int> done{0};
    std::vector<double> got(delays.size());
    for (size_t i = 0; i < delays.size(); ++i) {
      const Time due = Now().Add(Millisecond * delays[i]);
      tasks::AfterExecute(Any("bench-" + std::to_string(i)), Millisecond * delays[i], [&, i, due] {
        got[i] = double(Now().Sub(due).Nanoseconds()) / 1e6;
        done.fetch_add(1);
      });
    }
    while (done.load() < int(delays.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    late.insert(late.end(), got.begin(), got.end());
  }
  reportLateness(st, std::move(late));
}
BENCHMARK(BM_TimeWheelLateness)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same delays on Asio steady_timers served by one thread.
void BM_AsioSteadyTimerLateness(benchmark::State& st) {
  const std::vector<int> delays = timerDelays();
  std::vector<double> late;
  for (auto _ : st) {
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    std::vector<double> got(delays.size());
    for (size_t i = 0; i < delays.size(); ++i) {
      const Time due = Now().Add(Millisecond * delays[i]);
      auto t = std::make_unique<boost::asio::steady_timer>(io, std::chrono::milliseconds(delays[i]));
      t->async_wait(
          [&got, i, due](const boost::system::error_code&) { got[i] = double(Now().Sub(due).Nanoseconds()) / 1e6; });
      timers.push_back(std::move(t));
    }
    io.run();
    late.insert(late.end(), got.begin(), got.end());
  }
  reportLateness(st, std::move(late));
}
BENCHMARK(BM_AsioSteadyTimerLateness)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
  const int threads = int(st.range(0));
  const int per_thread = kSustainedRecords / threads;
  double secs = 0;
  for (auto _ : st) {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    auto l = makeSpdlog(benchFile("spdlog-sustained"), 8192, pool);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&l, per_thread] {
        for (int i = 0; i < per_thread; ++i)
          l->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                 "client {} sent {} bytes to {}", i, i * 3, "caster");
      });
    }
    for (auto& t : ts) t.join();
    l.reset();
    pool.reset();  // every record is in the file once the pool is gone
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(s);
    secs += s;
  }
  st.SetItemsProcessed(st.iterations() * int64_t(per_thread) * threads);
  st.counters["lines_per_s"] = benchmark::Counter(double(st.iterations() * int64_t(per_thread) * threads) / secs);
}
BENCHMARK(BM_Sustained_Spdlog)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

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
