#pragma once
// NetHttpPlgCtrl ("net.http.plgctrl"): the control plugin. It owns an HTTP
// listener (a default start has just this one; a plugin list may add more),
// which serves every path of DefaultHttpHandleMap: the control endpoints, the
// plugins' paths and the application's. It registers the control endpoints
// behind the access gate, and may serve one directory at "/" (the web root).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "net/http/server.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_paths.h"
#include "plugin/plg_http_rec.h"
#include "utils/obj_factory.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

class NetHttpPlgCtrl : public PlgBase, public utils::IOnCreate, public value::IReloadConf {
 public:
  NetHttpPlgCtrl();
  ~NetHttpPlgCtrl() override;

  // Registers the control endpoints and starts the listener task (once).
  void OnCreate() override;
  // "caption", "addr" (with "$$name$$" factory variables), the command-line
  // option cmd-addr when still without address, "webrootpath".
  Error ReloadConf(const value::SuperValue& conf) override;
  // Unregisters the control endpoints this plugin registered except
  // "/plug/warning", "/plug/status/workers" and "/plug/status/cron"; the
  // listener and the web root stay.
  Error Close() override;
  void SetPlugID(const std::string& id) override;

  // The address and caption now; the port the current server listens on
  // (0 when none).
  std::string Addr() const;
  std::string Caption() const;
  std::string WebRootPath() const;
  int ListenPort() const;
  // Ends the listener loop (the release flag, then the current server is
  // closed) and waits up to the time-out for the task to end. The service
  // calls it when it stops.
  bool StopListener(Duration timeout);
  // Passes of the listener loop that started a server.
  int64_t ServerStarts() const;

  // The pause after a failed start (10 s), the wait while without address
  // (1 s) and the run after which an ended server restarts at once (10 s):
  // for tests; they apply to plugins made afterwards.
  static void SetDefaultPauses(Duration retry, Duration idle, Duration longRun);

  // The six endpoints bound to this plugin.
  void OnHttPlugService(net::ResponseWriter& w, net::Request& r);
  void OnHttPlugStatus(net::ResponseWriter& w, net::Request& r);
  void OnHttPlugDo(net::ResponseWriter& w, net::Request& r);
  void OnHttPlugChanged(net::ResponseWriter& w, net::Request& r);
  void OnHttpCmd(net::ResponseWriter& w, net::Request& r);
  void OnHttpReload(net::ResponseWriter& w, net::Request& r);

 private:
  void startHttpService();
  void configWebRootPath(const std::string& dir);
  bool sleepFor(Duration d);  // false when released meanwhile

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string webrootPath;
  std::string caption;
  std::string addr;
  Time startT;
  std::shared_ptr<net::GoHttpServ> httpsvr;
  int64_t starts_ = 0;
  bool started_ = false;
  bool running_ = false;
  Duration retryPause_;
  Duration idlePause_;
  Duration longRun_;
  PlgHttpPaths paths_;
};

// The constructor registered under "net.http.plgctrl"; ignores its arguments.
std::pair<ObjectRef, Error> CreateNetHttpPlgCtrlFunc(const AnyList& args);

// The three endpoints that use no plugin state.
void OnHttPlugWarning(net::ResponseWriter& w, net::Request& r);
void OnHttPlugStatusWorkers(net::ResponseWriter& w, net::Request& r);
void OnHttPlugStatusCron(net::ResponseWriter& w, net::Request& r);

// The hook calls: false when the plugin lacks the hook (nothing written).
bool doPlugHttpIndex(const ObjectRef& plug, PlgHttpRec& rec);
bool doPlugHttpDo(const ObjectRef& plug, PlgHttpRec& rec);
bool doPlugHttpReload(const ObjectRef& plug, PlgHttpRec& rec);
bool doPlugHttpStatus(const ObjectRef& plug, PlgHttpRec& rec);

// The memory figures of "/plug/status": obtained from the system, live
// allocations, bytes in live heap blocks, live heap objects.
struct CtrlMemStats {
  uint64_t sys = 0;
  int64_t liveAllocs = 0;
  uint64_t heapAlloc = 0;
  int64_t heapObjects = 0;
};
CtrlMemStats ReadCtrlMemStats();
std::string CtrlMemInfoText(const CtrlMemStats& m);

}  // namespace ephgate::plugin
