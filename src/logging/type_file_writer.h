#pragma once
// LoggerTypeFileWriter: writes log records into files, one file per type tag.
//
// Records tagged "STATE" go to one file, "GNSS-WARN" to another, untagged ones
// to a third. The file name is a line pattern (FormatLogRecord) of the record,
// so the date verbs give dated names and a new file starts when the date
// changes; the tag joins the name as "-<tag>" before the extension:
// "log/app-%E.log" with "STATE" writes log/app-20261214-STATE.log. A tag
// enters a file name only in a safe form (SafeFileNamePart), so no tag can
// name a file outside the log directory.
//
// Every open first moves an existing file of the same name away (name.1 …
// name.100), so a run never appends to an older run's file. With a size
// limit, a file that reaches it is closed and the next record rotates it.
//
// No file work happens on the logger's writer task: LogWrite posts each record
// to the writer's own task engine with the tag as group, so one tag's records
// are written in order by one task at a time and different tags in parallel.
// File errors go to standard error, never into the log. A formatted name
// that names a folder or no file ("<dir>/%M" with the message "" or ".", a
// name ending in "/", ".", "..") is written to the file "_" in that folder
// instead, which standard error is told once.
//
// A tag's records wait in its file record; one task of the tag's group at a
// time (posted when the first record arrives) takes them in batches and
// writes them, so the hand-over costs one lock per batch, not a task per
// record. A record that finds 4096 records of its tag waiting is refused, as
// is one the stopped engine cannot take: it is counted, and the count goes
// to standard error at most once per 120 s, with the rest at Close, so no
// record is lost unseen. Without a write buffer (cache size below 1) every
// batch reaches the file at once. With one, a full buffer is written, and so
// is one whose oldest bytes have waited a second (ConfigFlushDelay): a busy
// tag writes whole buffers, a quiet one is on disk a second after its record
// (tail -f, a kill or a crash loses at most that second). One process-wide
// timer task posts those writes and sleeps while no buffer holds anything.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "logging/log_record.h"
#include "tasks/multi_group_task.h"
#include "utils/sync_map.h"

namespace ephgate::logging {

class LoggerTypeFileWriter;

// A file writer's settings, as its workers read them.
struct LoggerTypeFileSettings {
  std::string filenamefmt;  // the file-name pattern without its extension
  std::string fileext;      // the extension with its dot, or empty
  std::string format = "[%D %T] [%L] %M (%S)\r\n";
  LogLevel logLvl = 0;
  LogOp logLvlOp = 0;
  int64_t max_file_size = 0;
  int64_t cache_size = 0;
  // How long buffered bytes wait for the buffer to fill (1 s).
  int64_t flush_delay_ns = 1000000000;
  // The name pattern prints record texts (%P, %M) that must be made safe.
  bool name_uses_texts = false;
};

// The open file of one type tag. Used by one task at a time (the engine runs
// one task per group at once), so it needs no lock.
class loggerTypeFileRec : public Object {
 public:
  loggerTypeFileRec() = default;
  ~loggerTypeFileRec() override;  // writes out the buffer and closes the file

  // 1 while taken from the pool, 0 once given back.
  std::atomic<int32_t> poolState{0};
  LoggerTypeFileWriter* owner = nullptr;  // valid while the record is in use
  // The formatted name pattern of the file opened last; empty before the
  // first open and after a size rotation.
  std::string lastfilename;
  // The tag in its file-name form.
  std::string typestr;
  std::unique_ptr<File> file;
  int64_t curr_file_size = 0;
  // Records accepted for this tag and not yet taken by its drain task.
  std::atomic<int64_t> pending{0};

  // Writes one record (on a worker of the owner's engine). more: records of
  // this tag follow at once, so the buffer is left for the last of them to
  // write out.
  void onTaskLogRec(const LogRecordPtr& rec, bool more = false);
  // Queues a record for the tag's drain task; false when limit records wait
  // already. *post is set when no drain task is running or posted, so the
  // caller must post one.
  bool enqueue(const LogRecordPtr& rec, size_t limit, bool* post);
  // Writes one record with the given settings.
  void writeOne(const LoggerTypeFileSettings& s, const LogRecordPtr& rec, bool more);
  // The drain task: writes the queued records in order until none is left.
  void drain();
  // Takes the queued records back (a drain task could not be posted); their
  // number.
  size_t takeBack();
  // Makes sure the file for rec is open.
  Error checkFile(const LoggerTypeFileSettings& s, const LogRecord& rec);
  // Writes out the buffer, then closes and forgets the file. The error is
  // the flush's or the close's.
  Error closeFile();
  // Clears everything for reuse.
  void reset();
  // Writes out the buffer (a flush asked for from outside: Flush).
  void flushBuffered();
  // The flush timer's task: writes out a buffer whose oldest bytes have
  // waited the delay, else sets the timer again for when they will have.
  void onFlushTimer();

  std::string String() const override { return "loggerTypeFileRec(" + typestr + ")"; }

 private:
  // Records waiting for the drain task, and whether one is posted or runs.
  std::mutex queue_mu_;
  std::vector<LogRecordPtr> queue_;
  bool draining_ = false;
  // The line being written (kept for its capacity).
  std::string line_;
  // The write buffer over file (fileWriter): bytes not yet in the file.
  std::string buf_;
  size_t buf_cap_ = 4096;
  // When the oldest bytes in buf_ entered it (monotonic ns).
  int64_t buf_since_ = 0;
  // The flush timer is set for this record's buffer.
  std::atomic<bool> timer_armed_{false};
  // Sets the flush timer when the buffer holds bytes and it is not set.
  void armFlushTimer(const LoggerTypeFileSettings& s);
  Error write(std::string_view data);
  Error flush();
};

using loggerTypeFileRecPtr = std::shared_ptr<loggerTypeFileRec>;

// A reset file record from the process-wide pool, poolState 1.
loggerTypeFileRecPtr getFileRecFromPool();
// Gives the record back, once: only when poolState changes from 1 to 0.
void Release2Pool(const loggerTypeFileRecPtr& rec);

class LoggerTypeFileWriter : public ILogWriter {
 public:
  // Use NewLoggerTypeFileWriter: it also starts the task engine.
  LoggerTypeFileWriter();
  LoggerTypeFileWriter(const LoggerTypeFileWriter&) = delete;
  LoggerTypeFileWriter& operator=(const LoggerTypeFileWriter&) = delete;
  ~LoggerTypeFileWriter() override;

  // Splits the file name into the pattern (filenamefmt) and the extension
  // with its dot (fileext): "log/app.log" gives "log/app" and ".log",
  // "log.d/app" gives "log.d/app" and no extension.
  LoggerTypeFileWriter& ConfigFileFormat(const std::string& name);
  // The line pattern; default "[%D %T] [%L] %M (%S)\r\n".
  LoggerTypeFileWriter& SetMsgFormat(const std::string& format);
  // Records pass when IsFilter(level, op, record level) holds.
  LoggerTypeFileWriter& SetLvlFilter(LogLevel level, LogOp op);
  // Size at which a file is closed and rotated; less than 1: no limit.
  LoggerTypeFileWriter& ConfigMaxFileSize(int64_t n);
  // Write buffer per file, for files opened from now on; less than 1: a
  // 4096-byte buffer written out after every record.
  LoggerTypeFileWriter& ConfigFileCacheSize(int64_t n);

  // Filters the record and posts it to the engine. A refused post loses the
  // record; it is counted and reported on standard error.
  void LogWrite(const LogRecordPtr& rec) override;
  LogLevel LowestLevel() const override;
  // How long buffered bytes wait at most for their buffer to fill before they
  // are written (1 s); 0 or less: written after every batch. Bytes already
  // buffered go by the new delay.
  LoggerTypeFileWriter& ConfigFlushDelay(Duration d);

  // Has every tag's task write out its buffer, after the records given
  // before; waits for that at most `within`. Any task may call it.
  void Flush(Duration within) override;
  // Writes to files so far (flushes of a buffer, records too large for it).
  int64_t FileWriteCount() const { return file_writes_.load(); }

  // Records refused by the engine since the writer was made.
  int64_t DroppedCount() const { return dropped_.load(); }
  // How often at most the count of refused records is written to standard
  // error (120 s); the same for the count of failed timer flushes.
  LoggerTypeFileWriter& ConfigDropWarnEvery(Duration d);
  // Stops the engine (records already posted are still written), then writes
  // out and closes every file. Records after it are not written.
  void Close() override;

  using Settings = LoggerTypeFileSettings;
  // The settings as they are now (a snapshot; changes make a new one).
  std::shared_ptr<const Settings> CurrentSettings() const;

  const std::shared_ptr<tasks::MultiGroupTask>& TaskWorker() const { return taskWorker; }

  std::string String() const override;

 private:
  friend std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& name);
  friend class loggerTypeFileRec;
  friend class fileFlushTimer;
  // The flush timer is due for the tag: posts onFlushTimer to its group.
  void flushDue(const std::string& tag);
  template <class F>
  LoggerTypeFileWriter& change(F&& fn);
  // A formatted path names no file; its records go to fallback. Told once.
  void tellFallbackName(const Settings& s, const std::string& path, const std::string& fallback);
  std::atomic<bool> fallback_told_{false};
  // The tag's file record, made on first use.
  loggerTypeFileRecPtr checkGetFileRec(const std::string& safe_tag);

  // Tag (file-name form) -> its loggerTypeFileRec.
  utils::SyncMap typeMap;
  std::shared_ptr<tasks::MultiGroupTask> taskWorker;
  mutable std::mutex settings_mu_;
  std::shared_ptr<const Settings> settings_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> file_writes_{0};
  // The level filter, also in the settings; read for every record.
  std::atomic<LogLevel> filter_lvl_{0};
  std::atomic<LogOp> filter_op_{0};

  // Writes the count of refused records not yet reported; unless forced, at
  // most once per drop_warn_every_ns_.
  // tag, err: the refusal just met, when there is one.
  void reportDrops(const std::string* tag, const Error& err, bool force);
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> drop_reported_{0};
  std::atomic<int64_t> drop_warn_every_ns_{int64_t(120) * 1000000000};
  std::mutex drop_mu_;
  // Under drop_mu_: the last report (monotonic ns), the last refusal met.
  int64_t drop_warn_t_ = 0;
  std::string last_drop_tag_;
  std::string last_drop_err_;

  // A flush of the timer that failed (err), or the failures not yet written
  // (err null): the first line at once, later ones counted and written at
  // most once per drop_warn_every_ns_ (all left at Close, forced).
  void reportFlushFailure(const Error* err, bool force);
  // Under drop_mu_: failures since the last line, its time, the last error.
  int64_t flush_failed_ = 0;
  int64_t flush_warn_t_ = 0;
  std::string last_flush_err_;
};

// A file writer for the file name (pattern and extension), with its task
// engine started: polling workers, 10 to 128 of them, 4096 records queued
// per tag at most.
std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& name);

// The form in which a record text becomes part of a file name: path
// separators ('/', '\'), NUL and other control characters, and the dots of a
// ".." run are each replaced by '_'. "a/../b" gives "a____b"; "v1.2" stays.
std::string SafeFileNamePart(std::string_view text);

}  // namespace ephgate::logging
