#pragma once
// The application plugins: "utils.app.ctrl" sets the process-wide debug mode
// and the worker limits of DefaultWorkers; "utils.sync.map" offers a
// concurrent keyed map that other code reaches through the plugin's id.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "plugin/plg_base.h"
#include "utils/gsync_map_group.h"

namespace ephgate::plugins {

class PlgAppCtrl : public plugin::PlgBase, public plugin::IReloadConf, public plugin::IObjectNotify {
 public:
  explicit PlgAppCtrl(std::string id) : PlgBase(std::move(id)) {}
  // "debug-mode" (integer, whenever present), then "workers". Always no error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // "work-max-n", then "work-min-n" (integers, whenever present, saturated to
  // the 32-bit range); nothing for an empty value.
  void LoadWorkersConf(const value::SuperValue& workers);
  // Code 2 with a configuration: ReloadConf; with anything else "非法的JSON配置".
  // Other codes (release included) do nothing: the settings are process-wide.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
};

class PlgSyncMap : public plugin::PlgBase, public plugin::IReloadConf {
 public:
  explicit PlgSyncMap(std::string id) : PlgBase(std::move(id)) {}
  Error ReloadConf(const value::SuperValue&) override { return Error(); }
  // The stored value and true, or v stored and returned with false.
  std::pair<Any, bool> LoadOrStore(const Any& key, Any v) { return lstMap.LoadOrStore(key, std::move(v)); }
  // The former value and true; false when the key was absent.
  std::pair<Any, bool> RemoveAndGet(const Any& key) { return lstMap.RemoveAndGet(key); }

 private:
  utils::GSyncMapGroup lstMap;
};

std::pair<ObjectRef, Error> CreatePlgAppCtrlFunc(const AnyList& args);
std::pair<ObjectRef, Error> CreatePlgSyncMapFunc(const AnyList& args);

// Registers "utils.app.ctrl" and "utils.sync.map" (once; the plugin framework
// is started first).
void StartAppPlugins();
// The framework's build-time function as this package took it at start.
const std::function<std::string()>& AppPluginsBuildTimeFunc();

}  // namespace ephgate::plugins
