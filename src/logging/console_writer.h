#pragma once
// LoggerConsoleWriter: prints each record that passes its level filter on
// standard output, formatted by its line pattern, in one write (the pattern
// carries its own line end).
#include <memory>
#include <mutex>
#include <string>

#include "logging/log_record.h"

namespace ephgate::logging {

class LoggerConsoleWriter : public ILogWriter {
 public:
  LoggerConsoleWriter() = default;

  // The line pattern of FormatLogRecord.
  void SetMsgFormat(std::string format);
  std::string MsgFormat() const;
  // Records pass when IsFilter(level, op, record level) holds.
  LoggerConsoleWriter& SetLvlFilter(LogLevel level, LogOp op);

  void LogWrite(const LogRecordPtr& rec) override;
  void Close() override {}
  LogLevel LowestLevel() const override;

  std::string String() const override { return "LoggerConsoleWriter"; }

 protected:
  // Where the formatted bytes go: standard output.
  virtual void output(const std::string& line);

 private:
  mutable std::mutex mu_;  // the settings may change while records are written
  std::string format = "[%d %t] [%L] %M (%s)\r\n";
  LogLevel logLvl = 0;
  LogOp logLvlOp = 0;
};

// A console writer with the pattern "[%d %t] [%L] %M (%s)\r\n", level 0,
// operation 0.
std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

// Writes all of text to a descriptor (retrying short writes); false on error.
bool WriteAllFd(int fd, std::string_view text);

}  // namespace ephgate::logging
