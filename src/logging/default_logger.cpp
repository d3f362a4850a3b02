#include "logging/default_logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"

namespace ephgate::logging {

namespace {

// The fallback, made on first use (also during static initialisation) and
// never destroyed.
ILogger* fallbackLogger() {
  static NoDestructor<DefaultLogger> l;
  return l.get();
}

constinit std::atomic<ILogger*> g_logger{nullptr};

// Every logger ever installed, kept alive so that a caller still running on a
// replaced one never sees it destroyed.
struct Installed {
  std::mutex mu;
  std::vector<std::shared_ptr<ILogger>> all;
};
Installed& installed() {
  static NoDestructor<Installed> i;
  return *i;
}

const char* levelTag(LogLevel level, bool has_format) {
  switch (level) {
    case LevelDebug: return "[debug]";
    case LevelInfo: return "[info]";
    case LevelWarn: return has_format ? "[warn]" : "[Warn]";
    case LevelError: return "[err]";
    default: return "[info]";
  }
}

}  // namespace

std::shared_ptr<ILogger> DefaultILogger() {
  ILogger* l = g_logger.load(std::memory_order_acquire);
  if (!l) l = fallbackLogger();
  // A reference without a count: the logger lives for the rest of the process.
  return std::shared_ptr<ILogger>(std::shared_ptr<ILogger>(), l);
}

void SetLogger(std::shared_ptr<ILogger> logger) {
  if (!logger) return;
  ILogger* raw = logger.get();
  {
    Installed& in = installed();
    std::lock_guard<std::mutex> lk(in.mu);
    bool known = raw == fallbackLogger();
    for (const auto& l : in.all) known = known || l.get() == raw;
    if (!known) in.all.push_back(std::move(logger));
  }
  g_logger.store(raw, std::memory_order_release);
}

std::string SourceText(const std::source_location& where) {
  if (where.line() == 0) return {};
  std::string_view path = where.file_name() ? where.file_name() : "";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name;
  if (path.empty()) {
    name = ".";
  } else if (path == "/") {
    name = "/";
  } else {
    auto slash = path.rfind('/');
    name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  return Sprintf("[%s:%.4d]", name, int64_t(where.line()));
}

void StderrLine(std::string_view text) {
  static NoDestructor<std::mutex> mu;  // never destroyed: logging at exit stays safe
  std::string line = Now().Format("2006/01/02 15:04:05 ");
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(*mu);
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
}

void DefaultLogger::LogCall(LogLevel level, std::string_view type, bool has_format, std::string_view format,
                            const AnyList& args, const std::source_location& where) {
  LogCallV(level, type, has_format, format, args.data(), args.size(), where);
}

void DefaultLogger::LogCallV(LogLevel level, std::string_view, bool has_format, std::string_view format,
                             const Any* args, size_t n, const std::source_location& where) {
  std::string text = SourceText(where);
  text += levelTag(level, has_format);
  if (has_format) {
    AppendSprintfV(text, format, args, n);
  } else {
    text += SprintV(args, n);
  }
  StderrLine(text);
}

}  // namespace ephgate::logging
