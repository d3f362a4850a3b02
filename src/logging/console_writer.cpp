#include "logging/console_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ephgate::logging {

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() { return std::make_shared<LoggerConsoleWriter>(); }

bool WriteAllFd(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void LoggerConsoleWriter::SetMsgFormat(std::string f) {
  std::lock_guard<std::mutex> lk(mu_);
  format = std::move(f);
}

std::string LoggerConsoleWriter::MsgFormat() const {
  std::lock_guard<std::mutex> lk(mu_);
  return format;
}

LoggerConsoleWriter& LoggerConsoleWriter::SetLvlFilter(LogLevel level, LogOp op) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    logLvl = level;
    logLvlOp = op;
  }
  NoteWriterFiltersChanged();
  return *this;
}

LogLevel LoggerConsoleWriter::LowestLevel() const {
  std::lock_guard<std::mutex> lk(mu_);
  return LowestLevelOf(logLvl, logLvlOp);
}

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec) return;
  std::string line;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!IsFilter(logLvl, logLvlOp, rec->Level)) return;
    AppendLogRecord(line, format, rec.get());
  }
  if (!line.empty()) output(line);
}

void LoggerConsoleWriter::output(const std::string& line) { WriteAllFd(STDOUT_FILENO, line); }

}  // namespace ephgate::logging
