#pragma once
// The fallback logger: no queue, no writers, no configuration; every call
// prints one line on standard error at once. It is the process-wide logger
// from the first moment of the process until the application installs its
// own.
//
// Line: "2026/12/14 09:05:03 [file.cpp:0042][info]message". The plain forms
// join their values; the f and Typef forms always apply the format (so "%%"
// prints "%"), and the Typef forms ignore the type tag. Warn prints "[Warn]",
// Warnf and WarnTypef "[warn]".
#include <source_location>
#include <string>
#include <string_view>

#include "logging/ilogger.h"

namespace ephgate::logging {

class DefaultLogger : public ILogger {
 public:
  void Close() override {}
  void LogCall(LogLevel level, std::string_view type, bool has_format, std::string_view format, const AnyList& args,
               const std::source_location& where) override;
  void LogCallV(LogLevel level, std::string_view type, bool has_format, std::string_view format, const Any* args,
                size_t n, const std::source_location& where) override;
};

// "[name:0042]" of a call site: the file's last path part and the line with
// at least four digits; empty when the call site is unknown.
std::string SourceText(const std::source_location& where);

// The platform's line logger: "2026/12/14 09:05:03 " + text, and a line feed
// when the text does not end in one, written to standard error as one line
// (concurrent lines do not interleave).
void StderrLine(std::string_view text);

}  // namespace ephgate::logging
