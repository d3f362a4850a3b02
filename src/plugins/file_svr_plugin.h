#pragma once
// "net.http.filesvr": serves one local directory under a URL path of the
// process's HTTP listener, with optional HTML or JSON directory listings. The
// serving itself is the file handler; this plugin only configures and
// registers it, and unregisters only the path it registered itself.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_paths.h"

namespace ephgate::plugins {

class NetHttpFileSvrPlugin : public plugin::PlgBase, public plugin::IReloadConf, public plugin::IObjectNotify {
 public:
  explicit NetHttpFileSvrPlugin(std::string id);

  // "pattern", "path", "listtype", "listfiles", each only when a non-empty
  // text; a change re-registers the handler. Always no error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // Code 2 with a configuration: ReloadConf; with anything else
  // "非法的JSON配置". Code 1: unregisters the URL path.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  void SetPlugID(const std::string& id) override;

  // Sets the cross-origin headers (when allowcross) and accepts the request.
  bool acceptFileSvrRequest(net::ResponseWriter& w, net::Request& r);

  std::string Pattern() const;
  std::string Path() const;
  bool ListFiles() const;

 private:
  mutable std::mutex mu_;
  std::string pattern;
  std::string path;
  std::string listtype;
  bool listfiles = true;
  bool allowcross = true;
  plugin::PlgHttpPaths paths_;
};

std::pair<ObjectRef, Error> CreateNetHttpFileSvrPlugFunc(const AnyList& args);

}  // namespace ephgate::plugins
