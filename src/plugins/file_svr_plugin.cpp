#include "plugins/file_svr_plugin.h"

#include "base/ascii.h"
#include "logging/ilogger.h"
#include "net/http/file_server.h"
#include "net/http/rec.h"
#include "plugins/plugin_hooks.h"
#include "utils/obj_factory.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

NetHttpFileSvrPlugin::NetHttpFileSvrPlugin(std::string id) : PlgBase(id), paths_(id) {}

void NetHttpFileSvrPlugin::SetPlugID(const std::string& id) {
  PlgBase::SetPlugID(id);
  paths_.SetOwner(id);
}

Error NetHttpFileSvrPlugin::ReloadConf(const value::SuperValue& conf) {
  if (!conf) return Error();
  std::string oldPattern, newPattern, dir, format;
  bool list = true, changed = false;
  {
    std::lock_guard lk(mu_);
    oldPattern = pattern;
    auto apply = [&](const char* key, std::string& field) {
      conf.CheckStrFunc(key, [&](const std::string& v) {
        if (v != field) {
          field = v;
          changed = true;
        }
      });
    };
    apply("pattern", pattern);
    apply("path", path);
    apply("listtype", listtype);
    conf.CheckStrFunc("listfiles", [&](const std::string& v) {
      bool b = utils::TryStrToBool(v, false);
      if (b != listfiles) {
        listfiles = b;
        changed = true;
      }
    });
    newPattern = pattern;
    dir = path;
    format = listtype;
    list = listfiles;
  }
  if (!changed) return Error();

  if (!oldPattern.empty()) paths_.Unregister(oldPattern);
  if (newPattern.empty()) return Error();
  if (format.empty()) format = "html";
  const std::string lower = AsciiLower(format);
  int lt = lower == "json" ? 1 : 0;
  bool cross;
  {
    std::lock_guard lk(mu_);
    cross = allowcross;
  }
  // The handler outlives nothing of the plugin: it holds only what it needs.
  auto h = net::FileServer(net::Dir(dir), lt, [cross](net::ResponseWriter& w, net::Request&) {
    if (cross) net::AllowCrossAccessSet(&w);
    return true;
  });
  h->ListFiles = list;
  logging::DefaultILogger()->InfoTypef(GetPlugID(), "pattern:[%s], path:[%s], listtype:%s, listfiles:%s", newPattern,
                                       dir, format, list ? "true" : "false");
  paths_.Register(newPattern, net::StripPrefix(newPattern, h));
  return Error();
}

bool NetHttpFileSvrPlugin::acceptFileSvrRequest(net::ResponseWriter& w, net::Request&) {
  bool cross;
  {
    std::lock_guard lk(mu_);
    cross = allowcross;
  }
  if (cross) net::AllowCrossAccessSet(&w);
  return true;
}

std::pair<Any, Error> NetHttpFileSvrPlugin::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); },
      [this] {
        std::string p;
        {
          std::lock_guard lk(mu_);
          p = pattern;
        }
        if (!p.empty()) paths_.Unregister(p);
        Release();
      });
}

std::string NetHttpFileSvrPlugin::Pattern() const {
  std::lock_guard lk(mu_);
  return pattern;
}
std::string NetHttpFileSvrPlugin::Path() const {
  std::lock_guard lk(mu_);
  return path;
}
bool NetHttpFileSvrPlugin::ListFiles() const {
  std::lock_guard lk(mu_);
  return listfiles;
}

std::pair<ObjectRef, Error> CreateNetHttpFileSvrPlugFunc(const AnyList& args) {
  return {std::make_shared<NetHttpFileSvrPlugin>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
