#pragma once
// The logging interface of the whole system and the process-wide logger.
//
// Every subsystem logs through DefaultILogger(): until the application installs
// its own logger it is the fallback logger on standard error. The f and Typef
// forms take a format with Sprintf verbs; the plain forms (Debug, Info, Warn,
// Err) join their values, with a blank between two neighbours when neither is
// a text. Every form captures its call site (file, function, line) where it is
// written, so a helper that logs on behalf of its caller hands the caller's
// std::source_location down to LogCall instead.
//
// A call never blocks on output, never fails and reports nothing back.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/any.h"

namespace ephgate::logging {

// Log levels; %L of a line pattern prints the names LV0, LV1, DEBG, TRAC,
// INFO, WARN, EROR, LogLV7.
using LogLevel = int64_t;
inline constexpr LogLevel LevelLV0 = 0;
inline constexpr LogLevel LevelLV1 = 1;
inline constexpr LogLevel LevelDebug = 2;
inline constexpr LogLevel LevelTrace = 3;
inline constexpr LogLevel LevelInfo = 4;
inline constexpr LogLevel LevelWarn = 5;
inline constexpr LogLevel LevelError = 6;
inline constexpr LogLevel LevelLV7 = 7;

// A format text together with the place it was written.
struct FormatAt {
  std::string_view text;
  std::source_location where;
  FormatAt(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  FormatAt(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  FormatAt(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

// The first value of a plain form together with the place of the call.
struct ValueAt {
  Any value;
  std::source_location where;
  template <class T>
  ValueAt(const T& v, std::source_location w = std::source_location::current()) : value(v), where(w) {}
};

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Close() = 0;

  // One logging call. has_format is false for the plain forms (values
  // joined); `where` is the call site (line 0 when unknown).
  virtual void LogCall(LogLevel level, std::string_view type, bool has_format, std::string_view format,
                       const AnyList& args, const std::source_location& where) = 0;
  // The same with the values in place (what the forms below call, so a call
  // builds no list); by default it hands a list to LogCall.
  virtual void LogCallV(LogLevel level, std::string_view type, bool has_format, std::string_view format,
                        const Any* args, size_t n, const std::source_location& where) {
    LogCall(level, type, has_format, format, AnyList(args, args + n), where);
  }
  // False when a record of the level would reach no writer: the forms below
  // then build neither its values nor its message. It is decided at the
  // call, by the writers attached then: a record below the lowest level of
  // them all is not kept, even when a writer that takes it is attached a
  // moment later, so that records no writer prints never fill the queue and
  // push out those one would. With no writer attached every record is
  // kept (queued: a writer attached before it is written out still gets
  // it). By default every level.
  virtual bool Takes(LogLevel level) {
    (void)level;
    return true;
  }

  template <class... A>
  void Debug(ValueAt first, const A&... a) {
    plain(LevelDebug, first, a...);
  }
  template <class... A>
  void Info(ValueAt first, const A&... a) {
    plain(LevelInfo, first, a...);
  }
  template <class... A>
  void Warn(ValueAt first, const A&... a) {
    plain(LevelWarn, first, a...);
  }
  template <class... A>
  void Err(ValueAt first, const A&... a) {
    plain(LevelError, first, a...);
  }
  void Debug(std::source_location w = std::source_location::current()) { bare(LevelDebug, w); }
  void Info(std::source_location w = std::source_location::current()) { bare(LevelInfo, w); }
  void Warn(std::source_location w = std::source_location::current()) { bare(LevelWarn, w); }
  void Err(std::source_location w = std::source_location::current()) { bare(LevelError, w); }

  template <class... A>
  void Debugf(FormatAt f, const A&... a) {
    formatted(LevelDebug, {}, f, a...);
  }
  template <class... A>
  void Infof(FormatAt f, const A&... a) {
    formatted(LevelInfo, {}, f, a...);
  }
  template <class... A>
  void Warnf(FormatAt f, const A&... a) {
    formatted(LevelWarn, {}, f, a...);
  }
  template <class... A>
  void Errf(FormatAt f, const A&... a) {
    formatted(LevelError, {}, f, a...);
  }

  template <class... A>
  void DebugTypef(std::string_view type, FormatAt f, const A&... a) {
    formatted(LevelDebug, type, f, a...);
  }
  template <class... A>
  void InfoTypef(std::string_view type, FormatAt f, const A&... a) {
    formatted(LevelInfo, type, f, a...);
  }
  template <class... A>
  void WarnTypef(std::string_view type, FormatAt f, const A&... a) {
    formatted(LevelWarn, type, f, a...);
  }
  template <class... A>
  void ErrTypef(std::string_view type, FormatAt f, const A&... a) {
    formatted(LevelError, type, f, a...);
  }

 protected:
  template <class... A>
  void formatted(LogLevel level, std::string_view type, const FormatAt& f, const A&... a) {
    if (!Takes(level)) return;
    if constexpr (sizeof...(A) == 0) {
      LogCallV(level, type, true, f.text, nullptr, 0, f.where);
    } else {
      const Any args[] = {Any(a)...};
      LogCallV(level, type, true, f.text, args, sizeof...(A), f.where);
    }
  }

 private:
  void bare(LogLevel level, const std::source_location& w) {
    if (Takes(level)) LogCallV(level, {}, false, {}, nullptr, 0, w);
  }
  template <class... A>
  void plain(LogLevel level, ValueAt& first, const A&... a) {
    if (!Takes(level)) return;
    const Any args[] = {std::move(first.value), Any(a)...};
    LogCallV(level, {}, false, {}, args, 1 + sizeof...(A), first.where);
  }
};

// The process-wide logger; never null. A caller that obtained it may keep
// using that instance even when SetLogger replaces it meanwhile: every logger
// that was ever installed is kept for the life of the process, so the
// returned reference does no counting.
std::shared_ptr<ILogger> DefaultILogger();
// Makes logger the process-wide logger (null is ignored). The previous one is
// neither closed nor flushed.
void SetLogger(std::shared_ptr<ILogger> logger);

}  // namespace ephgate::logging
