#include "plugins/http_clt_plugins.h"

#include "base/ascii.h"
#include "base/format.h"
#include "logging/ilogger.h"
#include "net/http/json_table.h"
#include "net/httpclient/client.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "plugins/plugin_hooks.h"
#include "tasks/default_time_wheel.h"
#include "utils/mask_secrets.h"
#include "utils/obj_factory.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

namespace {

std::atomic<int64_t> g_poll_ns{10 * Second.Nanoseconds()};

bool plainHttp(const std::string& u) { return AsciiHasPrefixFold(u, "http://"); }

}  // namespace

void SetHttpCltPollInterval(Duration d) {
  if (d < Second) d = Second;
  g_poll_ns.store(d.Nanoseconds());
}

Duration HttpCltPollInterval() { return Duration(g_poll_ns.load()); }

std::string PlgHttpPollClt::currentURL() const {
  std::string raw;
  {
    std::lock_guard lk(mu_);
    raw = url;
  }
  return plugin::ReplacePlaceholderForFileName(raw);
}

Error PlgHttpPollClt::ReloadConf(const value::SuperValue& conf) {
  if (conf) {
    conf.CheckStrFunc("url", [&](const std::string& v) {
      const std::string u = plugin::ReplacePlaceholderForFileName(v);
      std::lock_guard lk(mu_);
      url = v;
      if (u != lastRequestURL) request_succ_n = 0;
    });
    if (!isNotify()) {
      conf.CheckExistsIntFunc("check-list", [&](int64_t v) {
        std::lock_guard lk(mu_);
        check_list_flag = v;
      });
    }
    if (conf.IntByName("force-reload", 0) == 1) {
      std::lock_guard lk(mu_);
      request_succ_n = 0;
    }
  }
  uint32_t zero = 0;
  if (startflag.compare_exchange_strong(zero, 1)) {
    std::weak_ptr<Object> weak = weak_from_this();
    Any id(shared_from_this());
    tasks::AddTaskFxiedInterval(id, HttpCltPollInterval(), [weak] {
      auto self = std::dynamic_pointer_cast<PlgHttpPollClt>(weak.lock());
      if (!self || self->startflag.load() != 1) return false;
      self->RunOnce();
      return self->startflag.load() == 1;
    });
  }
  return Error();
}

void PlgHttpPollClt::RunOnce() {
  const std::string u = currentURL();
  bool due;
  {
    std::lock_guard lk(mu_);
    last_request_task_t = utils::Now();
    if (u != lastRequestURL) request_succ_n = 0;
    due = request_succ_n == 0;
  }
  if (due) Request();
}

void PlgHttpPollClt::setResp(std::string resp) {
  std::lock_guard lk(mu_);
  last_resp = std::move(resp);
  last_resp_t = utils::Now();
}

void PlgHttpPollClt::succeeded(const std::string& u) {
  std::lock_guard lk(mu_);
  request_succ_n++;
  lastRequestURL = u;
}

std::pair<Any, Error> PlgHttpPollClt::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); }, [this] { startflag.store(0); });
}

PlgHttpPollClt::State PlgHttpPollClt::Snapshot() const {
  State s;
  std::lock_guard lk(mu_);
  s.url = url;
  s.lastRequestURL = lastRequestURL;
  s.last_resp = last_resp;
  s.check_list_flag = check_list_flag;
  s.request_succ_n = request_succ_n;
  s.startflag = startflag.load();
  s.last_request_task_t = last_request_task_t;
  s.last_resp_t = last_resp_t;
  return s;
}

// What the status page shows of the last answer, whose size the peer
// decides.
constexpr size_t kShownAnswerLimit = 64 << 10;

std::string PlgHttpPollClt::StatusJSON() const {
  const State s = Snapshot();
  value::SuperValue v = value::NewSVObject();
  v.SetKeyInt("request_succ_n", s.request_succ_n);
  v.SetKeyInt("startflag", s.startflag);
  v.SetKeyString("last_request_task_t", utils::DateTimeString2(s.last_request_task_t));
  v.SetKeyString("last_resp", utils::MaskedExcerpt(s.last_resp, kShownAnswerLimit));
  v.SetKeyString("last-resp-t", utils::DateTimeString2(s.last_resp_t));
  if (isNotify()) v.SetKeyString("last-url", utils::MaskSecrets(s.lastRequestURL));
  return v.AsJSONStringEx(false, false);
}

plugin::HttpHookResult PlgHttpPollClt::OnHttpStatus(plugin::PlgHttpRec& rec) {
  int32_t zero = 0;
  if (rec.RespFlag.compare_exchange_strong(zero, 1)) net::JSON2TableRec(rec.RespW, "", StatusJSON());
  return {};
}

void PlgCmdHttpClt::Request() {
  const std::string u = currentURL();
  const std::string shown = utils::MaskSecrets(u);
  const std::string id = GetPlugID();
  auto log = logging::DefaultILogger();
  auto [v, err] = net::GetUrlAsJSON(u);
  if (err) {
    log->WarnTypef(id, "获取命令数据异常:%s, url:%s", utils::MaskedLogText(err.Text()), shown);
    return;
  }
  std::string answer = v.AsJSONStringEx(false, true);
  value::SuperValue list = v;
  if (!v.IsArray()) {
    list = v.ValueByName("list");
    if (!list) list = v.ValueByName("cmd-list");
  }
  const bool noList = !list || list.Count() == 0;
  // The line shows the beginning of the text kept for the status page: an
  // answer of many MiB is not written out a second time for a log line.
  if (noList) log->WarnTypef(id, "缺少命令数据:%s", utils::MaskedLogText(answer));
  setResp(std::move(answer));
  if (noList) return;
  if (plainHttp(u)) {
    // Once per configured URL (not per text its date fields give).
    bool warn;
    {
      std::lock_guard lk(mu_);
      warn = plainWarnedURL_ != url;
      plainWarnedURL_ = url;
    }
    if (warn) log->WarnTypef(id, "插件列表经由未加密的http获取, 来源未经认证:%s", shown);
  }
  // The list reader takes an array or the members of "list": hand it the
  // list under that key, so that both forms of list work.
  value::SuperValue holder = value::NewSVObject();
  holder.SetKeyValue("list", list);
  plugin::PlgListResult r = plugin::ReloadPlgFromJSONList(holder);
  if (r.err) log->WarnTypef(id, "处理命令异常:(%d)%s", r.code, utils::MaskedLogText(r.err.Text()));
  if (r.count >= 1) {
    succeeded(u);
    log->InfoTypef(id, "加载成功插件:%d", r.count);
  }
}

void PlgHttpCltNotify::Request() {
  const std::string u = currentURL();
  const std::string shown = utils::MaskSecrets(u);
  auto [v, err] = net::GetUrlAsJSON(u);
  if (err) {
    setResp(Sprintf("接口访问异常:%s, url:%s", err.Text(), u));
    logging::DefaultILogger()->WarnTypef(GetPlugID(), "请求异常:%s, url:%s", utils::MaskedLogText(err.Text()), shown);
    return;
  }
  setResp(v.AsJSONStringEx(false, true));
  if (v.IntByName("code", 0) != -1) succeeded(u);
}

std::pair<ObjectRef, Error> CreateCmdHttpCltPlugFunc(const AnyList& args) {
  return {std::make_shared<PlgCmdHttpClt>(plugin::PlugIDFromArgs(args)), Error()};
}

std::pair<ObjectRef, Error> CreatePlgHttpCltNotifyFunc(const AnyList& args) {
  return {std::make_shared<PlgHttpCltNotify>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
