#pragma once
// A logger that keeps every record, installed for the life of one test.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "logging/ilogger.h"
#include "logging/log_xml_config.h"
#include "logging/safe_logger.h"
#include "logging/temp_dir.h"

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

// Installs a logger that writes every record, of every level and type, to
// log files below a scratch directory, as the service's file writers do;
// Text closes it (so the files are complete) and gives all of them joined.
class ScopedFileLog {
 public:
  ScopedFileLog() : prev_(ephgate::logging::DefaultILogger()), logger_(ephgate::logging::NewSafeLogger(1 << 16)) {
    testutil::WriteText(dir_ / "log.xml",
                        "<logging><filter><level>FINEST</level><type>file</type><property name=\"filename\">" +
                            (dir_ / "logs/all.log") +
                            "</property><property name=\"format\">[%P] %M</property>"
                            "</filter></logging>");
    const ephgate::Error err = ephgate::logging::SafeLoggerLoadXmlConfiguration(*logger_, dir_ / "log.xml");
    if (err) ADD_FAILURE() << err.Text();
    ephgate::logging::SetLogger(logger_);
  }
  ~ScopedFileLog() { restore(); }
  std::string Text() {
    restore();
    std::string all;
    for (const auto& f : testutil::ListFiles(dir_ / "logs")) all += testutil::ReadText(dir_ / ("logs/" + f));
    return all;
  }

 private:
  void restore() {
    if (!logger_) return;
    ephgate::logging::SetLogger(prev_);
    logger_->Close();
    logger_.reset();
  }
  testutil::TempDir dir_;
  std::shared_ptr<ephgate::logging::ILogger> prev_;
  std::shared_ptr<ephgate::logging::SafeLogger> logger_;
};

}  // namespace gnsstest
