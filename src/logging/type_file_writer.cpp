#include "logging/type_file_writer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "logging/console_writer.h"
#include "utils/file_path.h"
#include "utils/time_text.h"

namespace ephgate::logging {

namespace {

constexpr size_t kDefaultBuffer = 4096;
constexpr size_t kMaxPooledRecs = 64;

void printWriterErr(const std::string& text) { WriteAllFd(STDERR_FILENO, text); }

// True when the pattern prints a record text (%P or %M) that comes from
// callers and so must be made safe before it becomes part of a path.
bool patternUsesTexts(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '%' && (pattern[i + 1] == 'P' || pattern[i + 1] == 'M')) return true;
  }
  return false;
}

// The file name taken where a formatted name ends in a folder ("<dir>/%M"
// with the message "" or ".") or names no file at all: "_", the character
// that stands for what a file name cannot hold.
constexpr std::string_view kFallbackFileName = "_";

// The length of the last part of a path when that part names no file (empty,
// "." or ".."), else npos.
size_t noFileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == ".." ? last.size() : std::string_view::npos;
}

struct RecPool {
  std::mutex mu;
  std::vector<loggerTypeFileRecPtr> idle;
};
RecPool& recPool() {
  static NoDestructor<RecPool> p;
  return *p;
}

}  // namespace

// Wakes when the earliest buffer is due and posts its write to the tag's
// group; with nothing buffered it sleeps until a buffer is set. One task for
// the process, started with the first buffer and never ended.
class fileFlushTimer {
 public:
  void Arm(int64_t at, std::weak_ptr<Object> writer, std::string tag) {
    std::lock_guard<std::mutex> lk(mu_);
    const bool earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, Entry{std::move(writer), std::move(tag)});
    if (!started_) {
      if (Error err = Go([this] { run(); }, "log-flush")) {
        if (!start_failed_) printWriterErr(Sprintf("FileLogWriter: no flush timer task: %s\n", err.Text()));
        start_failed_ = true;  // buffers are written when they fill; the next one tries again
        return;
      }
      started_ = true;
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<Object> writer;
    std::string tag;
  };
  void run() {
    constexpr int64_t kMaxWait = int64_t(3600) * 1000000000;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const int64_t wait = due_.begin()->first - MonoNanos();
      if (wait > 0) {
        cv_.wait_for(lk, std::chrono::nanoseconds(wait < kMaxWait ? wait : kMaxWait));
        continue;
      }
      Entry e = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lk.unlock();
      // The writer's last reference may go here, so no lock is held.
      if (auto w = std::static_pointer_cast<LoggerTypeFileWriter>(e.writer.lock())) w->flushDue(e.tag);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<int64_t, Entry> due_;
  bool started_ = false;
  bool start_failed_ = false;
};

namespace {

fileFlushTimer& flushTimer() {
  static NoDestructor<fileFlushTimer> t;  // its task runs for the process
  return *t;
}

}  // namespace

std::string SafeFileNamePart(std::string_view text) {
  std::string s(text);
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool dots = c == '.' && ((i > 0 && text[i - 1] == '.') || (i + 1 < n && text[i + 1] == '.'));
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f || dots) s[i] = '_';
  }
  return s;
}

// ---- File records ----------------------------------------------------------------

loggerTypeFileRecPtr getFileRecFromPool() {
  loggerTypeFileRecPtr rec;
  {
    RecPool& p = recPool();
    std::lock_guard<std::mutex> lk(p.mu);
    if (!p.idle.empty()) {
      rec = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!rec) rec = std::make_shared<loggerTypeFileRec>();
  rec->reset();
  rec->poolState.store(1);
  return rec;
}

void Release2Pool(const loggerTypeFileRecPtr& rec) {
  if (!rec) return;
  int32_t expected = 1;
  if (!rec->poolState.compare_exchange_strong(expected, 0)) return;
  rec->reset();
  RecPool& p = recPool();
  std::lock_guard<std::mutex> lk(p.mu);
  if (p.idle.size() < kMaxPooledRecs) p.idle.push_back(rec);
}

loggerTypeFileRec::~loggerTypeFileRec() {
  if (Error err = closeFile()) printWriterErr(Sprintf("FileLogWriter(%s) flush err %s\n", lastfilename, err.Text()));
}

void loggerTypeFileRec::reset() {
  takeBack();
  (void)closeFile();  // a released record's file is closed already (the writer's Close), or it never had one
  owner = nullptr;
  lastfilename.clear();
  typestr.clear();
  curr_file_size = 0;
  std::string().swap(buf_);
  buf_cap_ = kDefaultBuffer;
  buf_since_ = 0;
  timer_armed_.store(false);
}

Error loggerTypeFileRec::flush() {
  if (buf_.empty() || !file) return Error();
  if (owner) owner->file_writes_.fetch_add(1, std::memory_order_relaxed);
  auto [n, err] = file->WriteString(buf_);
  // What did not reach the file stays buffered for the next attempt.
  buf_.erase(0, n < buf_.size() ? n : buf_.size());
  return err;
}

Error loggerTypeFileRec::write(std::string_view data) {
  if (!file) return Error::New("no open file");
  if (buf_.size() + data.size() > buf_cap_) {
    if (Error err = flush()) return err;
    if (data.size() >= buf_cap_) {
      if (owner) owner->file_writes_.fetch_add(1, std::memory_order_relaxed);
      return file->WriteString(data).second;
    }
  }
  if (buf_.empty()) buf_since_ = MonoNanos();
  buf_.append(data);
  return Error();
}

Error loggerTypeFileRec::closeFile() {
  if (!file) return Error();
  Error err = flush();
  Error cerr = file->Close();
  file.reset();
  buf_.clear();
  return err ? err : cerr;
}

Error loggerTypeFileRec::checkFile(const LoggerTypeFileSettings& s, const LogRecord& rec) {
  std::string name;
  if (s.name_uses_texts) {
    LogRecord safe;
    safe.Level = rec.Level;
    safe.Created = rec.Created;
    safe.Source = rec.Source;
    safe.Typestr = SafeFileNamePart(rec.Typestr);
    safe.Msg = SafeFileNamePart(rec.Msg);
    AppendLogRecord(name, s.filenamefmt, &safe);
  } else {
    AppendLogRecord(name, s.filenamefmt, &rec);
  }
  if (file && name == lastfilename) return Error();
  if (file) {
    if (Error err = closeFile()) printWriterErr(Sprintf("FileLogWriter(%s) flush err %s\n", s.filenamefmt, err.Text()));
  }
  std::string path = name;
  if (!typestr.empty()) {
    path += '-';
    path += typestr;
  }
  path += s.fileext;
  if (const size_t cut = noFileNamePart(path); cut != std::string::npos) {
    // Renaming or opening a folder fails, and every such record would be lost.
    std::string fallback = path.substr(0, path.size() - cut);
    fallback += kFallbackFileName;
    if (owner) owner->tellFallbackName(s, path, fallback);
    path = std::move(fallback);
  }
  if (Error err = utils::CheckRotateFile(path)) return err;
  if (Error err = utils::ForceCreateFilePath(path)) return err;
  auto [f, err] = File::OpenFile(path, File::OpenWrite | File::OpenCreate | File::OpenAppend, 0660);
  if (err) return err;
  lastfilename = std::move(name);
  file = std::move(f);
  curr_file_size = 0;
  buf_.clear();
  buf_cap_ = s.cache_size < 1 ? kDefaultBuffer : size_t(s.cache_size);
  return Error();
}

bool loggerTypeFileRec::enqueue(const LogRecordPtr& rec, size_t limit, bool* post) {
  std::lock_guard<std::mutex> lk(queue_mu_);
  if (queue_.size() >= limit) return false;
  queue_.push_back(rec);
  pending.store(int64_t(queue_.size()), std::memory_order_relaxed);
  *post = !draining_;
  draining_ = true;
  return true;
}

size_t loggerTypeFileRec::takeBack() {
  std::lock_guard<std::mutex> lk(queue_mu_);
  const size_t n = queue_.size();
  queue_.clear();
  pending.store(0, std::memory_order_relaxed);
  draining_ = false;
  return n;
}

void loggerTypeFileRec::drain() {
  std::vector<LogRecordPtr> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard<std::mutex> lk(queue_mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queue_);
      pending.store(0, std::memory_order_relaxed);
    }
    if (!owner) continue;
    // One look at the settings per batch: a change applies from the next one.
    const auto s = owner->CurrentSettings();
    for (size_t i = 0; i < batch.size(); ++i) writeOne(*s, batch[i], i + 1 < batch.size());
  }
}

void loggerTypeFileRec::armFlushTimer(const LoggerTypeFileSettings& s) {
  if (buf_.empty() || !file || !owner || s.flush_delay_ns <= 0 || timer_armed_.load()) return;
  timer_armed_.store(true);
  flushTimer().Arm((Duration(buf_since_) + Duration(s.flush_delay_ns)).Nanoseconds(), owner->weak_from_this(), typestr);
}

void loggerTypeFileRec::flushBuffered() {
  if (!owner) return;
  if (Error err = flush()) {
    printWriterErr(Sprintf("FileLogWriter(%s) flush err %s\n", owner->CurrentSettings()->filenamefmt, err.Text()));
  }
}

void loggerTypeFileRec::onFlushTimer() {
  timer_armed_.store(false);
  if (!owner || buf_.empty()) return;
  const auto s = owner->CurrentSettings();
  if (MonoNanos() - buf_since_ >= s->flush_delay_ns) {
    if (Error err = flush()) {
      // Tried again a delay from now; the lines of a lasting failure are limited.
      owner->reportFlushFailure(&err, false);
      buf_since_ = MonoNanos();
    }
  }
  armFlushTimer(*s);
}

void loggerTypeFileRec::onTaskLogRec(const LogRecordPtr& rec, bool more) {
  if (!rec || !owner) return;
  writeOne(*owner->CurrentSettings(), rec, more);
}

void loggerTypeFileRec::writeOne(const LoggerTypeFileSettings& settings, const LogRecordPtr& rec, bool more) {
  if (!rec) return;
  const LoggerTypeFileSettings* s = &settings;
  if (Error err = checkFile(*s, *rec)) {
    printWriterErr(Sprintf("FileLogWriter(%q): %s\n", s->filenamefmt, err.Text()));
    return;
  }
  std::string& line = line_;
  line.clear();
  AppendLogRecord(line, s->format, rec.get());
  if (Error err = write(line)) {
    printWriterErr(Sprintf("FileLogWriter(%q): %s\n", s->filenamefmt, err.Text()));
  } else {
    curr_file_size += int64_t(line.size());
  }
  if ((s->cache_size < 1 || s->flush_delay_ns <= 0) && !more) {
    if (Error err = flush()) printWriterErr(Sprintf("FileLogWriter(%s) flush err %s\n", s->filenamefmt, err.Text()));
  }
  if (s->max_file_size >= 1 && curr_file_size >= s->max_file_size) {
    if (Error err = closeFile())
      printWriterErr(Sprintf("FileLogWriter(%s) flush err %s\n", s->filenamefmt, err.Text()));
    curr_file_size = 0;
    lastfilename.clear();
  }
  if (!more) armFlushTimer(*s);
}

// ---- The writer ----------------------------------------------------------------------

LoggerTypeFileWriter::LoggerTypeFileWriter()
    : taskWorker(tasks::NewMultiGroupTask()), settings_(std::make_shared<Settings>()) {}

LoggerTypeFileWriter::~LoggerTypeFileWriter() {
  // Never closed: no task of the engine refers to this writer any more (each
  // holds it), so the workers only need to end; the file records write out
  // their buffers as they go.
  if (!closed_.load() && taskWorker) taskWorker->Terminate();
}

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& name) {
  auto w = std::make_shared<LoggerTypeFileWriter>();
  w->ConfigFileFormat(name);
  if (Error err = w->taskWorker->Start()) {
    printWriterErr(Sprintf("FileLogWriter(%q): %s\n", w->CurrentSettings()->filenamefmt, err.Text()));
  }
  return w;
}

std::shared_ptr<const LoggerTypeFileWriter::Settings> LoggerTypeFileWriter::CurrentSettings() const {
  std::lock_guard<std::mutex> lk(settings_mu_);
  return settings_;
}

template <class F>
LoggerTypeFileWriter& LoggerTypeFileWriter::change(F&& fn) {
  std::lock_guard<std::mutex> lk(settings_mu_);
  auto s = std::make_shared<Settings>(*settings_);
  fn(*s);
  settings_ = std::move(s);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileFormat(const std::string& name) {
  return change([&](Settings& s) {
    s.fileext = utils::PathExt(name);
    s.filenamefmt = name.substr(0, name.size() - s.fileext.size());
    s.name_uses_texts = patternUsesTexts(s.filenamefmt);
  });
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetMsgFormat(const std::string& format) {
  return change([&](Settings& s) { s.format = format; });
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetLvlFilter(LogLevel level, LogOp op) {
  filter_lvl_.store(level);
  filter_op_.store(op);
  change([&](Settings& s) {
    s.logLvl = level;
    s.logLvlOp = op;
  });
  NoteWriterFiltersChanged();
  return *this;
}

LogLevel LoggerTypeFileWriter::LowestLevel() const { return LowestLevelOf(filter_lvl_.load(), filter_op_.load()); }

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxFileSize(int64_t n) {
  return change([&](Settings& s) { s.max_file_size = n; });
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileCacheSize(int64_t n) {
  return change([&](Settings& s) { s.cache_size = n; });
}

loggerTypeFileRecPtr LoggerTypeFileWriter::checkGetFileRec(const std::string& safe_tag) {
  const Any key(safe_tag);
  if (auto [v, ok] = typeMap.Load(key); ok) return v.ObjAs<loggerTypeFileRec>();
  loggerTypeFileRecPtr fresh = getFileRecFromPool();
  fresh->typestr = safe_tag;
  fresh->owner = this;
  auto [got, loaded] = typeMap.LoadOrStore(key, Any(fresh));
  if (!loaded) return fresh;
  Release2Pool(fresh);
  return got.ObjAs<loggerTypeFileRec>();
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec) return;
  if (!IsFilter(filter_lvl_.load(std::memory_order_relaxed), filter_op_.load(std::memory_order_relaxed), rec->Level))
    return;
  // After Close nothing more is written, by design; that is no loss to report.
  if (closed_.load()) return;
  std::string tag = SafeFileNamePart(rec->Typestr);
  loggerTypeFileRecPtr frec = checkGetFileRec(tag);
  const int32_t limit = taskWorker->GetChannelMaxQueueSize();
  bool post = false;
  if (!frec->enqueue(rec, size_t(limit < 0 ? 0 : limit), &post)) {
    dropped_.fetch_add(1);
    reportDrops(&tag, Errorf("队列[%v]超过堆积数量[%d]！", Any(tag), limit), false);
    return;
  }
  if (post) {
    // The task holds the writer, so the file record's owner outlives it. It
    // is the task's callback, which the engine lets go once the task has run,
    // so no finished task keeps the writer alive.
    auto self = std::static_pointer_cast<LoggerTypeFileWriter>(shared_from_this());
    if (Error err =
            taskWorker->PostTaskArgs(Any(tag), [self, frec](tasks::MultiGroupTaskRec&) { frec->drain(); }, {})) {
      dropped_.fetch_add(int64_t(frec->takeBack()));
      reportDrops(&tag, err, false);
      return;
    }
  }
  if (dropped_.load(std::memory_order_relaxed) != drop_reported_.load(std::memory_order_relaxed)) {
    reportDrops(nullptr, Error(), false);
  }
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFlushDelay(Duration d) {
  change([&](Settings& s) { s.flush_delay_ns = d.Nanoseconds(); });
  // A buffer waiting for the timer was set by the old delay: each tag's task
  // looks at it again (a shorter delay must not wait for the longer one).
  if (closed_.load()) return *this;
  typeMap.Range([&](const Any& key, const Any& v) {
    auto frec = v.ObjAs<loggerTypeFileRec>();
    if (!frec) return true;
    auto self = std::static_pointer_cast<LoggerTypeFileWriter>(shared_from_this());
    (void)taskWorker->PostTaskArgs(key, [self, frec](tasks::MultiGroupTaskRec&) { frec->onFlushTimer(); }, {});
    return true;
  });
  return *this;
}

void LoggerTypeFileWriter::flushDue(const std::string& tag) {
  if (closed_.load()) return;
  auto [v, ok] = typeMap.Load(Any(tag));
  auto frec = ok ? v.ObjAs<loggerTypeFileRec>() : nullptr;
  if (!frec) return;
  auto self = std::static_pointer_cast<LoggerTypeFileWriter>(shared_from_this());
  if (Error err =
          taskWorker->PostTaskArgs(Any(tag), [self, frec](tasks::MultiGroupTaskRec&) { frec->onFlushTimer(); }, {})) {
    // The group is full for now: the buffer stays due, a delay later.
    if (!closed_.load())
      flushTimer().Arm((Duration(MonoNanos()) + Duration(CurrentSettings()->flush_delay_ns)).Nanoseconds(),
                       weak_from_this(), tag);
  }
}

void LoggerTypeFileWriter::Flush(Duration within) {
  if (closed_.load()) return;
  auto pending = std::make_shared<WaitGroup>();
  auto self = std::static_pointer_cast<LoggerTypeFileWriter>(shared_from_this());
  typeMap.Range([&](const Any& key, const Any& v) {
    auto frec = v.ObjAs<loggerTypeFileRec>();
    if (!frec) return true;
    pending->Add(1);
    // Behind the tag's drain task, if one is posted, so the records given
    // before are in the buffer when it is written out.
    Error err = taskWorker->PostTaskArgs(key,
                                         [self, frec, pending](tasks::MultiGroupTaskRec&) {
                                           frec->flushBuffered();
                                           pending->Done();
                                         },
                                         {});
    if (err) {
      pending->Done();
      printWriterErr(Sprintf("FileLogWriter(%s) flush of type [%s] not done: %s\n", CurrentSettings()->filenamefmt,
                             frec->typestr, err.Text()));
    }
    return true;
  });
  pending->WaitFor(within);
}

void LoggerTypeFileWriter::tellFallbackName(const Settings& s, const std::string& path, const std::string& fallback) {
  if (fallback_told_.exchange(true)) return;
  printWriterErr(Sprintf("FileLogWriter(%q): %q names no file, such records go to %q (told once)\n", s.filenamefmt,
                         path, fallback));
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigDropWarnEvery(Duration d) {
  drop_warn_every_ns_.store(d.Nanoseconds());
  return *this;
}

void LoggerTypeFileWriter::reportDrops(const std::string* tag, const Error& err, bool force) {
  std::lock_guard<std::mutex> lk(drop_mu_);
  if (tag) {
    last_drop_tag_ = *tag;
    if (err) last_drop_err_ = err.Text();
  }
  const int64_t total = dropped_.load();
  const int64_t unreported = total - drop_reported_.load();
  if (unreported <= 0) return;
  const int64_t now = MonoNanos();
  if (!force && drop_warn_t_ != 0 && now - drop_warn_t_ < drop_warn_every_ns_.load()) return;
  const auto s = CurrentSettings();
  std::string text = Sprintf("[%s]FileLogWriter(%q): 日志写入堆积已满, 丢弃日志[%d]条, 累计丢弃[%d]条, 类型[%s]",
                             utils::NowString(), s->filenamefmt + s->fileext, unreported, total, last_drop_tag_);
  if (!last_drop_err_.empty()) {
    text += ": ";
    text += last_drop_err_;
  }
  text += '\n';
  printWriterErr(text);
  drop_reported_.store(total);
  drop_warn_t_ = now;
}

void LoggerTypeFileWriter::reportFlushFailure(const Error* err, bool force) {
  std::lock_guard<std::mutex> lk(drop_mu_);
  if (err) {
    ++flush_failed_;
    last_flush_err_ = err->Text();
  }
  if (flush_failed_ == 0) return;
  const int64_t now = MonoNanos();
  if (!force && flush_warn_t_ != 0 && now - flush_warn_t_ < drop_warn_every_ns_.load()) return;
  std::string text = Sprintf("FileLogWriter(%s) flush err %s", CurrentSettings()->filenamefmt, last_flush_err_);
  if (flush_failed_ > 1) text += Sprintf(" (%d failed flushes since the last line)", flush_failed_);
  text += '\n';
  printWriterErr(text);
  flush_failed_ = 0;
  flush_warn_t_ = now;
}

void LoggerTypeFileWriter::Close() {
  closed_.store(true);
  taskWorker->Stop();
  reportDrops(nullptr, Error(), true);
  reportFlushFailure(nullptr, true);
  const auto s = CurrentSettings();
  typeMap.Range([&](const Any& key, const Any& v) {
    if (auto rec = v.ObjAs<loggerTypeFileRec>()) {
      if (Error err = rec->closeFile())
        printWriterErr(Sprintf("FileLogWriter(%s) flush err %s\n", s->filenamefmt, err.Text()));
      Release2Pool(rec);
    }
    typeMap.Delete(key);
    return true;
  });
}

std::string LoggerTypeFileWriter::String() const {
  const auto s = CurrentSettings();
  return "LoggerTypeFileWriter(" + s->filenamefmt + s->fileext + ")";
}

}  // namespace ephgate::logging
