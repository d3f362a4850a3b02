#include "plugins/net_plugin_types.h"

#include <mutex>

#include "base/no_destructor.h"
#include "plugin/net_http_plgctrl.h"
#include "plugin/plugin_package.h"
#include "plugin/startup_args.h"
#include "plugins/cache_poster_plugin.h"
#include "plugins/file_svr_plugin.h"
#include "plugins/http_clt_plugins.h"
#include "plugins/tcp_clt_plugin.h"
#include "plugins/tcp_svr_plugin.h"
#include "plugins/upload_plugin.h"
#include "plugins/ws_clt_ex_plugin.h"
#include "plugins/ws_clt_test_plugin.h"
#include "plugins/ws_serv_plugin.h"
#include "plugins/ws_service_plugin.h"

namespace ephgate::plugins {

const std::vector<NetPluginType>& NetPluginTypes() {
  // Each type's constructor goes into its row when the type is built.
  static const NoDestructor<std::vector<NetPluginType>> types(std::vector<NetPluginType>{
      {"net.wsclt.ex", CreateProjWsCltExPlugFunc},
      {"net.ws.serv", CreatePlgHttpWsServFunc},
      {"net.ws.service", CreatePlgHttpWsServiceFunc},
      {"net.wsclt.test", CreateProjWsCltTestPlugFunc},
      {"net.http.filesvr", CreateNetHttpFileSvrPlugFunc},
      {"net.http.fileupload", CreateHttpFileUploadFunc},
      {"http.cmd.upload", CreateHttpFileUploadFunc},  // the same constructor
      {"net.http.plgctrl", plugin::CreateNetHttpPlgCtrlFunc},
      {"net.http.cmd.clt", CreateCmdHttpCltPlugFunc},
      {"net.http.cache.clt", CreatePlgCacheHttpCltFunc},
      {"net.http.clt.notify", CreatePlgHttpCltNotifyFunc},
      {"net.tcpsvr", CreatePlgTCPSvrFunc},
      {"net.tcpclt", CreateTcpClientPlugFunc},
  });
  return *types;
}

void StartNetPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugin::StartPluginFramework();
    for (const auto& t : NetPluginTypes()) {
      if (t.create) (void)utils::RegisterCreate(std::string(t.name), t.create);
    }
    plugin::RegisterStartupVar("startup.cmd-addr", "");
  });
}

}  // namespace ephgate::plugins
