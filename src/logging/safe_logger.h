#pragma once
// SafeLogger: the asynchronous logger.
//
// Each call becomes a LogRecord on a bounded queue and returns at once; one
// writer task takes the records off the queue and hands each to every
// attached writer in the order the writers were added. The caller never
// waits for output: when the queue holds maxcachenum records the record is
// dropped, and a warning goes to standard error at most once per 120 s.
//
// The queue takes a push without a lock (RecordQueue), so callers do not
// wait for each other either. The writer task polls every 100 ms when the
// queue is empty. A writer that panics is caught for that one call (dump
// file); logging goes on with the other writers and the next records. An
// idle writer task is woken by the next record rather than at its next poll,
// so a burst does not fill the queue while it sleeps. Close
// writes out the records queued before it, then closes every writer; calls
// after Close are queued and never written. Flush writes out what is queued
// and buffered without closing anything (before a panic ends the process).
//
// A record below the lowest level that any writer attached at its call takes
// (ILogWriter::LowestLevel) is neither built nor queued, not even for a
// writer attached a moment later (ILogger::Takes), so records no writer
// would print cannot fill the queue and push out those a writer would. The
// lowest level is looked at again after every change of the writers or of
// their filters. Without writers every record is queued, for the writers
// added later.
//
// Forms: the ILogger forms, plus Logf/LogTypef with a level of their own and
// LogMsgRaw (a level 4 record carrying a raw payload, without source).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/any.h"
#include "base/task.h"
#include "base/time.h"
#include "logging/ilogger.h"
#include "logging/log_record.h"
#include "logging/record_queue.h"
#include "utils/locked_lists.h"

namespace ephgate::logging {

class SafeLogger : public ILogger, public std::enable_shared_from_this<SafeLogger> {
 public:
  // Use NewSafeLogger: it also starts the writer task.
  explicit SafeLogger(int64_t max);
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;
  ~SafeLogger() override;

  void AddWriter(const std::shared_ptr<ILogWriter>& w);
  void RemoveWriter(const std::shared_ptr<ILogWriter>& w);
  // Kept for the interface: call sites are captured where a call is written
  // (std::source_location), so levels above it are named by handing their
  // location down instead.
  void SetDefaultSkip(int64_t skip) { defaultSkip.store(skip, std::memory_order_relaxed); }
  int64_t DefaultSkip() const { return defaultSkip.load(std::memory_order_relaxed); }

  template <class... A>
  void Logf(LogLevel level, FormatAt f, const A&... a) {
    LogMsgf({}, level, DefaultSkip() + 1, f.text, AnyList{Any(a)...}, f.where);
  }
  template <class... A>
  void LogTypef(std::string_view type, LogLevel level, FormatAt f, const A&... a) {
    LogMsgf(type, level, DefaultSkip() + 1, f.text, AnyList{Any(a)...}, f.where);
  }
  template <class... A>
  void LogMsgRaw(std::string_view type, Bytes buf, std::string_view format, const A&... a) {
    logMsgRaw(type, std::move(buf), format, AnyList{Any(a)...});
  }

  // Builds and queues one record. The message: the values joined when the
  // format is empty, the format applied when there are values, else the
  // format unchanged (a "%d" in it stays).
  void LogMsgf(std::string_view type, LogLevel level, int64_t skip, std::string_view format, const Any* args, size_t n,
               const std::source_location& where);
  void LogMsgf(std::string_view type, LogLevel level, int64_t skip, std::string_view format, const AnyList& args,
               const std::source_location& where) {
    LogMsgf(type, level, skip, format, args.data(), args.size(), where);
  }

  void LogCall(LogLevel level, std::string_view type, bool has_format, std::string_view format, const AnyList& args,
               const std::source_location& where) override;
  void LogCallV(LogLevel level, std::string_view type, bool has_format, std::string_view format, const Any* args,
                size_t n, const std::source_location& where) override;
  // False below the lowest level any attached writer takes.
  bool Takes(LogLevel level) override { return level >= lowestTaken(); }

  // Writes out the records queued so far, closes every writer and ends the
  // writer task; returns when that is done. A second call returns at once.
  void Close() override;

  // Hands the records queued so far to the writers, then has every writer
  // write out what it holds (ILogWriter::Flush), all within `within`: for the
  // moments before the process ends. True when all of it was done in time.
  bool Flush(Duration within);

  // Records queued now.
  int64_t CacheCount() const { return queued_.load(std::memory_order_relaxed); }
  // Records queued since the logger was made.
  int64_t QueuedTotal() const { return queued_total_.load(std::memory_order_relaxed); }

 private:
  friend std::shared_ptr<SafeLogger> NewSafeLogger(int64_t max);

  void writerLoop();
  void writeRecord(const std::shared_ptr<LogRecord>& rec);
  void logMsgRaw(std::string_view type, Bytes buf, std::string_view format, const AnyList& args);
  // True when a record may be queued now; otherwise drops it (with the
  // queue-full warning at most every 120 s).
  bool admit();
  void push(std::shared_ptr<LogRecord> rec);
  // The writers in list order, as the writer task last saw them.
  const std::vector<std::shared_ptr<ILogWriter>>& currentWriters();
  void writersChanged();
  // The lowest level any attached writer takes (kEveryLevel without writers).
  LogLevel lowestTaken() {
    const uint64_t changes = WriterFiltersChanges();
    if (lowest_at_.load(std::memory_order_acquire) == changes) return lowest_.load(std::memory_order_relaxed);
    return recomputeLowest(changes);
  }
  LogLevel recomputeLowest(uint64_t changes);
  const std::string& sourceOf(const std::source_location& where);

  std::atomic<int32_t> check_flag{0};
  Time check_overload_output_t;  // under check_flag

  std::mutex cur_mu_;  // the writer being called and since when, as one pair
  std::shared_ptr<ILogWriter> cur_write;
  int64_t cur_write_start_t = 0;  // monotonic nanoseconds; 0 before the first call

  std::atomic<int64_t> defaultSkip{1};
  const int64_t maxcachenum;
  RecordQueue cachelist;
  RecordQueueNode close_marker_;  // queued once by Close
  // Queued by Flush, at most once at a time: the writer task has handed
  // every record before it to the writers when it takes it.
  RecordQueueNode flush_marker_;
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flush_queued_ = false;  // under flush_mu_
  uint64_t flush_asked_ = 0;   // under flush_mu_: Flush calls so far
  uint64_t flush_marked_ = 0;  // under flush_mu_: the calls the queued marker serves
  uint64_t flush_done_ = 0;    // under flush_mu_: the calls served
  // Records in cachelist (the close marker not counted).
  std::atomic<int64_t> queued_{0};
  std::atomic<int64_t> queued_total_{0};
  // The lowest level the writers take, as of the count of filter changes in
  // lowest_at_ (never one before the first look).
  std::mutex lowest_mu_;
  std::atomic<LogLevel> lowest_{kEveryLevel};
  std::atomic<uint64_t> lowest_at_{~uint64_t(0)};
  utils::SafeList listener;
  // A copy of listener for the writer task, remade when it changes.
  std::mutex writers_mu_;
  std::vector<std::shared_ptr<ILogWriter>> writers_;
  std::atomic<uint64_t> writers_version_{0};
  std::vector<std::shared_ptr<ILogWriter>> task_writers_;  // writer task only
  uint64_t task_writers_version_ = 0;                      // writer task only
  std::atomic<int64_t> closeFlag{0};
  WaitGroup closeW;
  Sleeper idle_;
  // True while the writer task is about to sleep or sleeps on idle_.
  std::atomic<bool> writer_idle_{false};

  // Source texts by call site, made on the writer task only.
  struct SiteKey {
    const char* file;
    const char* function;
    uint32_t line;
    bool operator==(const SiteKey&) const = default;
  };
  struct SiteHash {
    size_t operator()(const SiteKey& k) const {
      return std::hash<const void*>()(k.file) * 31 + std::hash<const void*>()(k.function) * 7 + k.line;
    }
  };
  std::unordered_map<SiteKey, std::string, SiteHash> sources_;
};

// A logger queueing at most max records (less than 1: no limit), with its
// writer task started.
std::shared_ptr<SafeLogger> NewSafeLogger(int64_t max);

}  // namespace ephgate::logging
