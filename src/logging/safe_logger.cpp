#include "logging/safe_logger.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "base/format.h"
#include "logging/console_writer.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::logging {

namespace {

constexpr Duration kIdlePoll{100 * 1000000LL};
constexpr Duration kOverloadWarnEvery{120 * 1000000000LL};
constexpr size_t kMaxCachedSources = 8192;

}  // namespace

SafeLogger::SafeLogger(int64_t max) : maxcachenum(max) {}

SafeLogger::~SafeLogger() {
  // Records never written still hold themselves through the queue.
  RecordQueueNode* n = nullptr;
  for (;;) {
    const RecordQueue::PopResult r = cachelist.Pop(&n);
    if (r == RecordQueue::PopResult::Empty) break;
    if (r == RecordQueue::PopResult::Busy) {
      std::this_thread::yield();
      continue;
    }
    if (n != &close_marker_ && n != &flush_marker_) static_cast<LogRecord*>(n)->queue_hold_.reset();
  }
}

std::shared_ptr<SafeLogger> NewSafeLogger(int64_t max) {
  auto l = std::make_shared<SafeLogger>(max);
  l->closeFlag.store(0);
  l->closeW.Add(1);  // counted before the start, so Close cannot miss the task
  Error err = utils::GoFunc2([l] { l->writerLoop(); }, "logger");
  if (err) {
    l->closeW.Done();
    WriteAllFd(STDERR_FILENO, Sprintf("[%s]日志任务启动失败: %v\n", utils::NowString(), err));
  }
  return l;
}

void SafeLogger::AddWriter(const std::shared_ptr<ILogWriter>& w) {
  if (!w) return;
  listener.Add(Any(w));
  writersChanged();
}

void SafeLogger::RemoveWriter(const std::shared_ptr<ILogWriter>& w) {
  if (!w) return;
  listener.Remove(Any(w));
  writersChanged();
}

void SafeLogger::writersChanged() {
  std::lock_guard<std::mutex> lk(writers_mu_);
  std::vector<std::shared_ptr<ILogWriter>> now;
  listener.ForEach([&](const Any& v) {
    if (auto w = v.ObjAs<ILogWriter>()) now.push_back(std::move(w));
  });
  writers_.swap(now);
  writers_version_.fetch_add(1, std::memory_order_release);
  NoteWriterFiltersChanged();
}

LogLevel SafeLogger::recomputeLowest(uint64_t changes) {
  // The writers' own calls are made without a lock of ours held.
  std::vector<std::shared_ptr<ILogWriter>> writers;
  {
    std::lock_guard<std::mutex> lk(writers_mu_);
    writers = writers_;
  }
  LogLevel lowest = kEveryLevel;
  for (size_t i = 0; i < writers.size(); ++i) {
    const LogLevel l = writers[i]->LowestLevel();
    if (i == 0 || l < lowest) lowest = l;
  }
  std::lock_guard<std::mutex> lk(lowest_mu_);
  // A look that began before a later change must not replace what that
  // change's look found.
  const uint64_t at = lowest_at_.load(std::memory_order_relaxed);
  if (at == ~uint64_t(0) || at < changes) {
    lowest_.store(lowest, std::memory_order_relaxed);
    lowest_at_.store(changes, std::memory_order_release);
  }
  return lowest;
}

const std::vector<std::shared_ptr<ILogWriter>>& SafeLogger::currentWriters() {
  const uint64_t v = writers_version_.load(std::memory_order_acquire);
  if (v != task_writers_version_) {
    std::lock_guard<std::mutex> lk(writers_mu_);
    task_writers_ = writers_;
    task_writers_version_ = writers_version_.load(std::memory_order_relaxed);
  }
  return task_writers_;
}

void SafeLogger::LogCall(LogLevel level, std::string_view type, bool, std::string_view format, const AnyList& args,
                         const std::source_location& where) {
  LogMsgf(type, level, DefaultSkip() + 1, format, args.data(), args.size(), where);
}

void SafeLogger::LogCallV(LogLevel level, std::string_view type, bool, std::string_view format, const Any* args,
                          size_t n, const std::source_location& where) {
  LogMsgf(type, level, DefaultSkip() + 1, format, args, n, where);
}

bool SafeLogger::admit() {
  if (maxcachenum < 1) return true;
  const int64_t queued = queued_.load(std::memory_order_relaxed);
  if (queued < maxcachenum) return true;
  // Dropped. One caller at a time looks at the warning; the others drop silently.
  int32_t expected = 0;
  if (!check_flag.compare_exchange_strong(expected, 1)) return false;
  if (check_overload_output_t.IsZero() || Since(check_overload_output_t) > kOverloadWarnEvery) {
    std::shared_ptr<ILogWriter> writer;
    int64_t since = 0;
    {
      std::lock_guard<std::mutex> lk(cur_mu_);
      writer = cur_write;
      since = cur_write_start_t;
    }
    const int64_t ms = since == 0 ? 0 : (MonoNanos() - since) / 1000000;
    WriteAllFd(STDERR_FILENO,
               Sprintf("[%s]日志堆积[%d]已经满了, 最大缓存数量[%d], 压入日志将被忽略, 当前日志执行:%v, 耗时:%d ms\n",
                       utils::NowString(), queued, maxcachenum, Any(writer), ms));
    check_overload_output_t = Now();
  }
  check_flag.store(0);
  return false;
}

void SafeLogger::push(std::shared_ptr<LogRecord> rec) {
  queued_.fetch_add(1, std::memory_order_relaxed);
  queued_total_.fetch_add(1, std::memory_order_relaxed);
  LogRecord* raw = rec.get();
  raw->queue_hold_ = std::move(rec);
  cachelist.Push(raw);
  // The writer task sleeps only after saying so and looking at the queue once
  // more, so either it sees this record or this caller sees it asleep. One
  // caller wakes it; the others pay one load.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (writer_idle_.load(std::memory_order_relaxed) && writer_idle_.exchange(false)) idle_.Wake();
}

void SafeLogger::LogMsgf(std::string_view type, LogLevel level, int64_t, std::string_view format, const Any* args,
                         size_t n, const std::source_location& where) {
  // A record that no writer takes, or that would be dropped, is not built at all.
  if (level < lowestTaken() || !admit()) return;
  auto rec = std::make_shared<LogRecord>();
  rec->Level = level;
  rec->Created = Now();
  rec->Typestr.assign(type);
  rec->where = where;
  if (format.empty()) {
    rec->Msg = SprintV(args, n);
  } else if (n == 0) {
    rec->Msg.assign(format);
  } else {
    rec->Msg.reserve(format.size() + 16 * n);  // one allocation for the usual message
    AppendSprintfV(rec->Msg, format, args, n);
  }
  push(std::move(rec));
}

void SafeLogger::logMsgRaw(std::string_view type, Bytes buf, std::string_view format, const AnyList& args) {
  if (LevelInfo < lowestTaken() || !admit()) return;
  auto rec = std::make_shared<LogRecord>();
  rec->Level = LevelInfo;
  rec->Created = Now();
  rec->Typestr.assign(type);
  rec->Msg = args.empty() ? std::string(format) : SprintfV(format, args.data(), args.size());
  rec->Buf = std::move(buf);
  push(std::move(rec));
}

void SafeLogger::Close() {
  int64_t expected = 0;
  if (closeFlag.compare_exchange_strong(expected, 1)) {
    cachelist.Push(&close_marker_);  // records before it are written, then the writers close
    idle_.Wake();
  }
  closeW.Wait();
}

bool SafeLogger::Flush(Duration within) {
  if (within < Duration()) within = Duration();
  const int64_t end = (Duration(MonoNanos()) + within).Nanoseconds();
  bool handed = false;
  if (closeFlag.load() == 0) {
    std::unique_lock<std::mutex> lk(flush_mu_);
    const uint64_t mine = ++flush_asked_;
    if (!flush_queued_) {
      flush_queued_ = true;
      flush_marked_ = mine;
      cachelist.Push(&flush_marker_);
    }
    idle_.Wake();
    // Half the time at most: a writer task that is stuck (or is the task that
    // failed) must leave time for the writers' own buffers.
    handed = CondWaitFor(flush_cv_, lk, within / 2, [&] { return flush_done_ >= mine; });
  }
  std::vector<std::shared_ptr<ILogWriter>> writers;
  {
    std::lock_guard<std::mutex> lk(writers_mu_);
    writers = writers_;
  }
  for (const auto& w : writers) {
    const int64_t left = end - MonoNanos();
    if (left <= 0) return false;
    w->Flush(Duration(left));
  }
  return handed && MonoNanos() <= end;
}

const std::string& SafeLogger::sourceOf(const std::source_location& where) {
  const SiteKey key{where.file_name(), where.function_name(), where.line()};
  auto it = sources_.find(key);
  if (it != sources_.end()) return it->second;
  if (sources_.size() >= kMaxCachedSources) sources_.clear();
  return sources_.emplace(key, CallSiteSource(where)).first->second;
}

void SafeLogger::writeRecord(const std::shared_ptr<LogRecord>& rec) {
  if (rec->Source.empty() && rec->where.line() != 0) rec->Source = sourceOf(rec->where);
  const LogRecordPtr shared = rec;  // read-only from here on
  for (const auto& w : currentWriters()) {
    {
      std::lock_guard<std::mutex> lk(cur_mu_);
      if (cur_write != w) cur_write = w;
      cur_write_start_t = MonoNanos();
    }
    utils::RunCaptured([&] { w->LogWrite(shared); });
  }
}

void SafeLogger::writerLoop() {
  AtExit done{[this] { closeW.Done(); }};
  for (;;) {
    RecordQueueNode* n = nullptr;
    RecordQueue::PopResult r = cachelist.Pop(&n);
    if (r == RecordQueue::PopResult::Empty) {
      writer_idle_.store(true);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      r = cachelist.Pop(&n);
      if (r == RecordQueue::PopResult::Empty) {
        // Woken by the next record (or Close), polling every 100 ms at most.
        idle_.SleepFor(kIdlePoll);
        writer_idle_.store(false);
        continue;
      }
      writer_idle_.store(false);
    }
    if (r == RecordQueue::PopResult::Busy) {  // a push is half done
      std::this_thread::yield();
      continue;
    }
    if (n == &close_marker_) break;
    if (n == &flush_marker_) {
      // Every record queued before it has reached the writers. Calls made
      // after it was queued need it once more, behind their records.
      std::lock_guard<std::mutex> lk(flush_mu_);
      flush_done_ = flush_marked_;
      flush_queued_ = flush_asked_ > flush_done_;
      if (flush_queued_) {
        flush_marked_ = flush_asked_;
        cachelist.Push(&flush_marker_);
      }
      flush_cv_.notify_all();
      continue;
    }
    std::shared_ptr<LogRecord> rec = std::move(static_cast<LogRecord*>(n)->queue_hold_);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    writeRecord(rec);
  }
  // The list as it is now, a change made since the last record included.
  for (const auto& w : currentWriters()) utils::RunCaptured([&] { w->Close(); });
}

}  // namespace ephgate::logging
