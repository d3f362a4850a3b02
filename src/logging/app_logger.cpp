#include "logging/app_logger.h"

#include <unistd.h>

#include <mutex>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "logging/console_writer.h"
#include "logging/log_xml_config.h"
#include "utils/file_path.h"
#include "utils/panic_capture.h"
#include "utils/service_files.h"
#include "utils/startup.h"

namespace ephgate::logging {

namespace {

constexpr int64_t kAppQueue = 1024;
// Within the bound the panic gives its hook.
constexpr Duration kFatalFlush{2500 * 1000000LL};

struct Held {
  std::mutex mu;
  std::shared_ptr<SafeLogger> logger;
};
Held& held() {
  static NoDestructor<Held> h;
  return *h;
}

void addConsole(SafeLogger& logger) {
  auto w = NewLoggerConsoleWriter();
  w->SetMsgFormat("[%D %T] [%L] %M (%s)\r\n");
  w->SetLvlFilter(0, 0);
  logger.AddWriter(w);
}

void flushOnFatalPanic() {
  if (auto logger = std::dynamic_pointer_cast<SafeLogger>(DefaultILogger())) logger->Flush(kFatalFlush);
}

}  // namespace

void InstallFatalLogFlush() { SetFatalPanicHook(&flushOnFatalPanic); }

std::shared_ptr<SafeLogger> createAppLoggerIn(const std::string& program_dir) {
  auto logger = NewSafeLogger(kAppQueue);
  std::string path = program_dir + "/log.xml";
  // Both places are the service's own, whether a file is there now or not.
  utils::AddServiceReadFile(path);
  utils::AddServiceReadFile("log.xml");
  if (!utils::FileIsExists(path)) path = utils::FileIsExists("log.xml") ? "log.xml" : "";
  if (path.empty()) {
    addConsole(*logger);
  } else if (Error err = SafeLoggerLoadXmlConfiguration(*logger, path)) {
    WriteAllFd(STDERR_FILENO, err.Text());
    addConsole(*logger);
  }
  // Installed once its writers are in place, so no record of another task
  // meets a logger without them.
  SetLogger(logger);
  InstallFatalLogFlush();
  return logger;
}

std::shared_ptr<SafeLogger> CreateAppLogger() { return createAppLoggerIn(utils::CurrentDirectory()); }

void StartProjWithoutFataLog() {
  auto logger = CreateAppLogger();
  Held& h = held();
  std::lock_guard<std::mutex> lk(h.mu);
  h.logger = std::move(logger);
}

void DeferProj() {
  utils::DeferFatalRec();
  std::shared_ptr<SafeLogger> logger = AppLogger();
  if (logger) logger->Close();
}

std::shared_ptr<SafeLogger> AppLogger() {
  Held& h = held();
  std::lock_guard<std::mutex> lk(h.mu);
  return h.logger;
}

}  // namespace ephgate::logging
