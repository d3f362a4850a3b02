#include "plugin/plugin_package.h"

#include <mutex>

#include "plugin/plg_file_loader.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "utils/obj_factory.h"

namespace ephgate::plugin {

void StartPluginFramework() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)PlugsGroup();
    (void)PlugEventCenter();
    (void)PlugChangedList();
    (void)AppName();
    (void)AppRoot();
    (void)PlugWarningList();
    (void)utils::RegisterCreate("plg.fileloader", CreatePlgFileLoaderFunc);
  });
}

}  // namespace ephgate::plugin
