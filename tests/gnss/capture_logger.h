#pragma once
// A logger that keeps every record, installed for the life of one test.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "logging/ilogger.h"

namespace gnsstest {

struct LogRecord {
  ephgate::logging::LogLevel level;
  std::string type;
  std::string format;
  std::string text;
};

class CaptureLogger : public ephgate::logging::ILogger {
 public:
  void Close() override {}
  void LogCall(ephgate::logging::LogLevel level, std::string_view type, bool has_format, std::string_view format,
               const ephgate::AnyList& args, const std::source_location&) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.push_back({level, std::string(type), std::string(format),
                        has_format ? ephgate::SprintfV(format, args.data(), args.size())
                                   : ephgate::SprintV(args.data(), args.size())});
  }
  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Installs a CaptureLogger; puts the previous logger back when it goes.
class ScopedCapture {
 public:
  ScopedCapture() : prev_(ephgate::logging::DefaultILogger()), cap_(std::make_shared<CaptureLogger>()) {
    ephgate::logging::SetLogger(cap_);
  }
  ~ScopedCapture() { ephgate::logging::SetLogger(prev_); }
  std::vector<LogRecord> Records() { return cap_->Records(); }

 private:
  std::shared_ptr<ephgate::logging::ILogger> prev_;
  std::shared_ptr<CaptureLogger> cap_;
};

}  // namespace gnsstest
