#include "plugins/app_plugins.h"

#include <limits>
#include <mutex>

#include "logging/ilogger.h"
#include "plugin/plugin_package.h"
#include "plugin/startup_args.h"
#include "plugins/plugin_hooks.h"
#include "tasks/multi_group_task.h"
#include "utils/counters.h"
#include "utils/obj_factory.h"

namespace ephgate::plugins {

namespace {

int32_t saturate32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

std::function<std::string()>* buildTimeCopy = nullptr;

}  // namespace

Error PlgAppCtrl::ReloadConf(const value::SuperValue& conf) {
  if (!conf) return Error();
  conf.CheckExistsIntFunc("debug-mode", [this](int64_t v) {
    utils::DebugMode.store(v);
    logging::DefaultILogger()->InfoTypef(GetPlugID(), "debug-mode:%d", v);
  });
  LoadWorkersConf(conf.ValueByName("workers"));
  return Error();
}

void PlgAppCtrl::LoadWorkersConf(const value::SuperValue& workers) {
  if (!workers) return;
  workers.CheckExistsIntFunc("work-max-n", [this](int64_t v) {
    int32_t n = saturate32(v);
    tasks::DefaultWorkers()->ConfigMaxWork(n);
    logging::DefaultILogger()->InfoTypef(GetPlugID(), "work-max-n:%d", n);
  });
  workers.CheckExistsIntFunc("work-min-n", [this](int64_t v) {
    int32_t n = saturate32(v);
    tasks::DefaultWorkers()->ConfigMinWork(n);
    logging::DefaultILogger()->InfoTypef(GetPlugID(), "work-min-n:%d", n);
  });
}

std::pair<Any, Error> PlgAppCtrl::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  // Release leaves the process-wide settings as they are.
  return NotifyReloadOrRelease(code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); }, [] {});
}

std::pair<ObjectRef, Error> CreatePlgAppCtrlFunc(const AnyList& args) {
  return {std::make_shared<PlgAppCtrl>(plugin::PlugIDFromArgs(args)), Error()};
}

std::pair<ObjectRef, Error> CreatePlgSyncMapFunc(const AnyList& args) {
  return {std::make_shared<PlgSyncMap>(plugin::PlugIDFromArgs(args)), Error()};
}

void StartAppPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugin::StartPluginFramework();
    (void)utils::RegisterCreate("utils.app.ctrl", CreatePlgAppCtrlFunc);
    (void)utils::RegisterCreate("utils.sync.map", CreatePlgSyncMapFunc);
    buildTimeCopy = new std::function<std::string()>(plugin::BuildTimeFunc());
  });
}

const std::function<std::string()>& AppPluginsBuildTimeFunc() {
  StartAppPlugins();
  return *buildTimeCopy;
}

}  // namespace ephgate::plugins
