#pragma once
// Log records, the writers they go to, level filters and the line format.
//
// A LogRecord is made by one logging call, owned by the logger's queue until
// its writer task takes it, then shared read-only by every writer.
//
// Line patterns (FormatLogRecord) are texts with %-verbs, case-sensitive:
//   %D 2026-12-14   %E 20261214   %d 26-12-14   %e 261214
//   %T 09:05:03 CST (with the zone's abbreviation)   %t 09:05
//   %L level name   %M message   %P type tag   %S source
//   %s the source after its last "/"
// "%%", a trailing '%' and a '%' before any other character write nothing;
// the text after the verb character is kept. Times print in the record's own
// zone (local for records).
#include <cstdint>
#include <limits>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/object.h"
#include "base/time.h"
#include "logging/ilogger.h"
#include "logging/record_queue.h"

namespace ephgate::logging {

// Level filter operations: 0 every record passes; 1 level equal to the filter
// level; 2 greater or equal; 3 less or equal; any other value: every record.
using LogOp = uint8_t;

// True when a record of record_level passes the filter.
bool IsFilter(LogLevel filter_level, LogOp op, LogLevel record_level);

// Below every level: what a writer that takes every level reports as its
// lowest one.
inline constexpr LogLevel kEveryLevel = std::numeric_limits<LogLevel>::min();
// The lowest level a filter lets pass: the filter level for operations 1 and
// 2, kEveryLevel for the others.
LogLevel LowestLevelOf(LogLevel filter_level, LogOp op);
// A writer's filter changed: every logger looks again at the lowest level its
// writers take before its next record. Attaching and detaching count too.
void NoteWriterFiltersChanged();
// How many such changes there were in the process so far.
uint64_t WriterFiltersChanges();

// The name %L prints: "LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR",
// "LogLV7"; "LV<n>" for a level outside 0 to 7.
std::string LevelName(LogLevel level);

class SafeLogger;

class LogRecord : public Object, public RecordQueueNode {
 public:
  LogLevel Level = LevelInfo;
  // When the logging call was made (local zone).
  Time Created;
  // "<component path>.<function>:<line>" of the call site, the component path
  // being the source's folder and file name ("gnss/rtcm3_frame"); empty when
  // the call site is unknown. A queued logger fills it on its writer task.
  std::string Source;
  // Type tag given by the caller; empty for the forms without one.
  std::string Typestr;
  std::string Msg;
  // Raw payload (LogMsgRaw); no writer prints it.
  Bytes Buf;
  // The call site behind Source, kept until Source is made from it.
  std::source_location where;

 private:
  friend class SafeLogger;
  // The queue's reference while the record waits in a logger's queue.
  std::shared_ptr<LogRecord> queue_hold_;
};

using LogRecordPtr = std::shared_ptr<const LogRecord>;

// Where records go. LogWrite and Close are called only from the logger's
// writer task, one after another.
class ILogWriter : public Object {
 public:
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecordPtr& rec) = 0;
  // Writes out, before the process ends, what the writer still holds of the
  // records it was given, waiting at most `within`. Any task may call it, also
  // while LogWrite runs. Writers that hold nothing leave it as it is.
  virtual void Flush(Duration within) { (void)within; }
  // The lowest level of the records this writer takes (kEveryLevel: all of
  // them). A logger does not build or queue a record below the lowest level
  // of all its writers; a writer whose filter changes calls
  // NoteWriterFiltersChanged after the change.
  virtual LogLevel LowestLevel() const { return kEveryLevel; }
};

// The record rendered by the pattern; empty when rec is null or the pattern
// is empty.
Bytes FormatLogRecord(std::string_view pattern, const LogRecord* rec);
inline Bytes FormatLogRecord(std::string_view pattern, const LogRecordPtr& rec) {
  return FormatLogRecord(pattern, rec.get());
}
// The same, appended to out.
void AppendLogRecord(std::string& out, std::string_view pattern, const LogRecord* rec);

// The date and time texts behind the verbs, in t's own zone.
std::string FmtLongDate(const Time& t);    // %D "2026-12-14"
std::string FmtELongDate(const Time& t);   // %E "20261214"
std::string FmtShortDate(const Time& t);   // %d "26-12-14"
std::string FmtEShortDate(const Time& t);  // %e "261214"
std::string FmtLongTime(const Time& t);    // %T "09:05:03 CST"
std::string FmtShortTime(const Time& t);   // %t "09:05"

// "<folder>/<file stem>.<function>" of a call site, the function without its
// return type, parameters and the "ephgate::<module>::" namespaces (the module
// is the folder, or the folder above a sub-library's folder); Source is
// this, ":" and the line. Empty when the call site is unknown.
std::string CallSiteName(const std::source_location& where);
// The same from a source path and a compiler's function signature.
std::string CallSiteName(std::string_view path, std::string_view function);
std::string CallSiteSource(const std::source_location& where);

}  // namespace ephgate::logging
