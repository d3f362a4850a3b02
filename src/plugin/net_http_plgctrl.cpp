#include "plugin/net_http_plgctrl.h"

#include <chrono>

#include "base/no_destructor.h"
#include "logging/ilogger.h"
#include "net/http/file_server.h"
#include "net/http/file_system.h"
#include "net/http/go_mux.h"
#include "plugin/ctrl_gate.h"
#include "plugin/startup_args.h"
#include "utils/flag_set.h"
#include "utils/panic_capture.h"

namespace ephgate::plugin {

namespace {

struct Pauses {
  std::mutex mu;
  Duration retry = Second * 10;
  Duration idle = Second * 1;
  Duration longRun = Second * 10;
};
Pauses& pauses() {
  static NoDestructor<Pauses> p;
  return *p;
}

}  // namespace

NetHttpPlgCtrl::NetHttpPlgCtrl() : paths_("") {
  std::lock_guard lk(pauses().mu);
  retryPause_ = pauses().retry;
  idlePause_ = pauses().idle;
  longRun_ = pauses().longRun;
}

NetHttpPlgCtrl::~NetHttpPlgCtrl() = default;

void NetHttpPlgCtrl::SetDefaultPauses(Duration retry, Duration idle, Duration longRun) {
  std::lock_guard lk(pauses().mu);
  pauses().retry = retry;
  pauses().idle = idle;
  pauses().longRun = longRun;
}

void NetHttpPlgCtrl::SetPlugID(const std::string& id) {
  PlgBase::SetPlugID(id);
  paths_.SetOwner(id);
}

std::pair<ObjectRef, Error> CreateNetHttpPlgCtrlFunc(const AnyList&) {
  return {std::make_shared<NetHttpPlgCtrl>(), Error()};
}

void NetHttpPlgCtrl::OnCreate() {
  EnsureCtrlAccess();
  net::CheckDefaultHttpServeMux();
  auto self = std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
  auto bound = [self](void (NetHttpPlgCtrl::*fn)(net::ResponseWriter&, net::Request&)) {
    return net::MakeHandler([self, fn](net::ResponseWriter& w, net::Request& r) { ((*self).*fn)(w, r); });
  };
  using K = CtrlPathKind;
  paths_.Register("/plug/", GuardCtrlPath(K::PlugService, bound(&NetHttpPlgCtrl::OnHttPlugService)));
  paths_.Register("/sys/cmd", GuardCtrlPath(K::Change, bound(&NetHttpPlgCtrl::OnHttpCmd)));
  paths_.Register("/sys/reload", GuardCtrlPath(K::Change, bound(&NetHttpPlgCtrl::OnHttpReload)));
  paths_.Register("/plug/warning", GuardCtrlPath(K::Read, net::MakeHandler(OnHttPlugWarning)));
  paths_.Register("/plug/status", GuardCtrlPath(K::Read, bound(&NetHttpPlgCtrl::OnHttPlugStatus)));
  paths_.Register("/plug/status/workers", GuardCtrlPath(K::Read, net::MakeHandler(OnHttPlugStatusWorkers)));
  paths_.Register("/plug/status/cron", GuardCtrlPath(K::Read, net::MakeHandler(OnHttPlugStatusCron)));
  paths_.Register("/plug/do", GuardCtrlPath(K::Change, bound(&NetHttpPlgCtrl::OnHttPlugDo)));
  paths_.Register("/plug/changed", GuardCtrlPath(K::Read, bound(&NetHttpPlgCtrl::OnHttPlugChanged)));
  {
    // One listener task per plugin, also when the paths are registered again.
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
    running_ = true;
  }
  Error err = utils::GoFunc2([self] { self->startHttpService(); }, "plgctrl");
  if (err) {
    std::lock_guard lk(mu_);
    running_ = false;
    logging::DefaultILogger()->ErrTypef(GetPlugID(), "[%s]监听任务启动失败:%s", caption, err.Text());
  }
}

Error NetHttpPlgCtrl::ReloadConf(const value::SuperValue& confIn) {
  value::SuperValue conf = confIn ? confIn : value::NewSVObject();
  std::string cap = conf.AsString("caption");
  std::string a = conf.AsString("addr");
  std::shared_ptr<net::GoHttpServ> toClose;
  {
    std::lock_guard lk(mu_);
    if (!cap.empty()) caption = cap;
    if (!a.empty()) {
      std::string replaced = utils::ReplacePlaceholder(a, "$$", "$$");
      if (replaced != addr) {
        addr = replaced;
        toClose = httpsvr;
      }
    }
  }
  if (toClose) (void)toClose->Shutdown();  // requests under way (this one, maybe) finish
  if (Addr().empty()) {
    std::string fromArgs;
    auto argv = PlgCommandLine();
    std::vector<std::string> rest;
    if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
    utils::TryFlagParseArgs(rest, [&](utils::FlagSet& fs) { fs.StringVar(&fromArgs, "cmd-addr", "", ""); });
    if (!fromArgs.empty()) {
      {
        std::lock_guard lk(mu_);
        addr = fromArgs;
      }
      std::weak_ptr<Object> weak = shared_from_this();
      utils::RegisterFactoryVarFunc("startup.cmd-addr", [weak](const Any&, const AnyList&) {
        auto p = std::static_pointer_cast<NetHttpPlgCtrl>(weak.lock());
        return Any(p ? p->Addr() : std::string());
      });
    }
  }
  if (conf.Find("webrootpath")) configWebRootPath(conf.AsString("webrootpath"));
  cv_.notify_all();
  if (Addr().empty()) logging::DefaultILogger()->WarnTypef(GetPlugID(), "[%s]缺少addr配置, 无法启动服务", Caption());
  return Error();
}

void NetHttpPlgCtrl::configWebRootPath(const std::string& dir) {
  {
    std::lock_guard lk(mu_);
    if (dir == webrootPath) return;
    webrootPath = dir;
  }
  auto table = net::DefaultHttpHandleMap();
  if (!table) Panic(Any("DefaultHttpHandleMap is nil"));
  if (dir.empty()) {
    table->UnRegisterHandleFunc("/");
    return;
  }
  auto fh = net::FileServer(net::Dir(dir), 0, [](net::ResponseWriter&, net::Request&) { return true; });
  fh->ListFiles = false;
  table->UnRegisterHandleFunc("/");
  table->RegisterHandler("/", net::StripPrefix("/", fh));
}

Error NetHttpPlgCtrl::Close() {
  if (net::DefaultHttpHandleMap()) {
    for (const char* p : {"/plug/", "/sys/cmd", "/sys/reload", "/plug/status", "/plug/do", "/plug/changed"}) {
      paths_.Unregister(p);
    }
  }
  return Error();
}

std::string NetHttpPlgCtrl::Addr() const {
  std::lock_guard lk(mu_);
  return addr;
}
std::string NetHttpPlgCtrl::Caption() const {
  std::lock_guard lk(mu_);
  return caption;
}
std::string NetHttpPlgCtrl::WebRootPath() const {
  std::lock_guard lk(mu_);
  return webrootPath;
}
int NetHttpPlgCtrl::ListenPort() const {
  std::lock_guard lk(mu_);
  return httpsvr ? httpsvr->Port() : 0;
}
int64_t NetHttpPlgCtrl::ServerStarts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

bool NetHttpPlgCtrl::sleepFor(Duration d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::nanoseconds(std::max<int64_t>(d.Nanoseconds(), 0)), [&] { return IsRelease(); });
  return !IsRelease();
}

void NetHttpPlgCtrl::startHttpService() {
  struct Done {
    NetHttpPlgCtrl* p;
    ~Done() {
      std::lock_guard lk(p->mu_);
      p->running_ = false;
      p->cv_.notify_all();
    }
  } done{this};
  const std::string id = GetPlugID();
  while (!IsRelease()) {
    std::string a, cap;
    Duration idle;
    {
      std::lock_guard lk(mu_);
      a = addr;
      cap = caption;
      idle = idlePause_;
    }
    if (a.empty()) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::nanoseconds(std::max<int64_t>(idle.Nanoseconds(), 0)),
                   [&] { return IsRelease() || !addr.empty(); });
      continue;
    }
    auto srv = net::NewGoHttpServ(a, nullptr);
    srv->ReadTimeout = Second * 120;
    srv->WriteTimeout = Second * 120;
    {
      std::lock_guard lk(mu_);
      if (IsRelease()) break;
      if (addr != a) continue;  // moved meanwhile: take the new address
      httpsvr = srv;
      starts_++;
    }
    logging::DefaultILogger()->InfoTypef(id, "[%s]准备启动:%s", cap, a);
    {
      std::lock_guard lk(mu_);
      startT = Now();
    }
    auto t0 = std::chrono::steady_clock::now();
    Error err = srv->ServeHttp("tcp4");
    int64_t ranNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // A serve that ends without an error is treated as one, so the loop never spins.
    if (!err) err = Error::New("http: serve ended");
    if (IsRelease()) {
      logging::DefaultILogger()->InfoTypef(id, "[%s]关闭, 停止服务:%s", cap, err.Text());
      break;
    }
    // A server that served long enough before it ended restarts at once.
    if (ranNs >= longRun_.Nanoseconds()) {
      logging::DefaultILogger()->WarnTypef(id, "[%s][%s]服务关闭:%s", cap, a, err.Text());
      continue;
    }
    logging::DefaultILogger()->WarnTypef(id, "[%s]服务启动失败, 10秒后重试!:%s", cap, err.Text());
    Duration retry;
    {
      std::lock_guard lk(mu_);
      retry = retryPause_;
    }
    if (!sleepFor(retry)) {
      logging::DefaultILogger()->InfoTypef(id, "[%s]关闭, 停止服务:%s", cap, err.Text());
      break;
    }
  }
}

bool NetHttpPlgCtrl::StopListener(Duration timeout) {
  std::shared_ptr<net::GoHttpServ> srv;
  {
    std::lock_guard lk(mu_);
    ReleaseFlag.store(1);
    srv = httpsvr;
  }
  cv_.notify_all();
  if (srv) (void)srv->Close();  // never fails
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::nanoseconds(timeout.Nanoseconds()), [&] { return !running_; });
}

}  // namespace ephgate::plugin
