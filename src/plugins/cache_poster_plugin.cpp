#include "plugins/cache_poster_plugin.h"

#include "base/format.h"
#include "logging/ilogger.h"
#include "net/http/rec.h"
#include "plugin/plg_http_rec.h"
#include "plugin/startup_args.h"
#include "plugins/plugin_hooks.h"
#include "utils/log_text.h"
#include "utils/mask_secrets.h"
#include "utils/obj_factory.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

namespace {

constexpr int64_t kOddWarnEveryNs = 60 * int64_t(1000000000);

}  // namespace

Error PlgCacheHttpClt::ReloadConf(const value::SuperValue& confIn) {
  value::SuperValue conf = confIn ? confIn : value::NewSVObject();
  value::SuperValue in = conf.ValueByName("input-ex");
  if (in) {
    std::weak_ptr<Object> weak = weak_from_this();
    // Never fails: a link's configuration has no invalid form.
    (void)ReloadInputConf(
        in, [weak](const Any&, const std::string& channel, const Any&, const Any& data, const Any&, bool&) {
          auto self = std::dynamic_pointer_cast<PlgCacheHttpClt>(weak.lock());
          if (self) (void)self->SendKVs(channel, AnyList{data});
          return true;
        });
  }
  tasks::QueueTaskPtr q;
  {
    std::lock_guard lk(mu_);
    if (!postCache) {
      postCache = utils::NewQueueMax();
      postCache->ConfigMaxQueueSize(CachePostMaxPackages);
    }
  }
  uint32_t zero = 0;
  if (startflag.compare_exchange_strong(zero, 1)) {
    q = tasks::NewQueueTaskFunc();
    q->ConfigMaxNum(1);
    std::weak_ptr<Object> weak = weak_from_this();
    q->ConfigIntervalCallBack(Second, [weak] {
      if (auto self = std::dynamic_pointer_cast<PlgCacheHttpClt>(weak.lock())) self->OnTaskWork();
    });
    {
      std::lock_guard lk(mu_);
      cacheQueue = q;
    }
    q->Start();
  }
  q = Queue();
  conf.CheckExistsStrFunc("url", [&](const std::string& v) {
    // Factory variables now; the file-name placeholders and date fields at
    // every post, so a URL with "$dd$" follows the date.
    std::string u = utils::ReplacePlaceholder(v, "$$", "$$");
    std::lock_guard lk(mu_);
    url = u;
  });
  conf.CheckExistsIntFunc("maxcache", [&](int64_t v) {
    if (q) q->ConfigMaxQueueSize(v);
  });
  conf.CheckExistsIntFunc("idle_sleep_interval_secs", [&](int64_t v) {
    // Below one second the worker would pass without pause while idle.
    if (v < 1) v = 1;
    if (v > int64_t(1) << 30) v = int64_t(1) << 30;
    if (q) q->ConfigIdleSleepTime(Second * v);
  });
  return Error();
}

std::pair<Any, Error> PlgCacheHttpClt::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); },
      [this] {
        Release();
        net::HttpCallPtr call;
        tasks::QueueTaskPtr q;
        {
          std::lock_guard lk(mu_);
          released_ = true;
          call = inFlight_;
          q = cacheQueue;
        }
        if (call) call->Cancel();
        if (q) q->Stop();
        std::lock_guard lk(mu_);
        if (postCache) {
          while (postCache->Pop().first) {
          }
        }
      });
}

void PlgCacheHttpClt::warnOddOnce(const std::string& text) {
  const int64_t now = MonoNanos();
  {
    std::lock_guard lk(mu_);
    if (lastOddWarnNs_ != 0 && now - lastOddWarnNs_ < kOddWarnEveryNs) return;
    lastOddWarnNs_ = now;
  }
  logging::DefaultILogger()->WarnTypef(GetPlugID(), "%s", text);
}

Error PlgCacheHttpClt::SendKVs(const std::string& topic, const AnyList& values) {
  if (IsRelease()) return Error();
  tasks::QueueTaskPtr q = Queue();
  if (!q) return Error::New("插件尚未进行初始化");
  value::SuperValue record;
  if (values.size() == 1 && value::NodeOfAny(values[0])) {
    record = value::SuperValue::FromAny(values[0]);
  } else if (values.size() % 2 != 0) {
    warnOddOnce(Sprintf("kv Pairs 长度必须是双数, topic:%s, 参数个数:%d", utils::LogText(topic), values.size()));
    return Error::New("kv Pairs 长度必须是双数");
  } else {
    record = value::NewSVObject();
    record.SetKeyString("topic", topic);
    record.SetKeyValues(values);
  }
  if (q->Push(AnyList{record.AsAny()})) pushfail.fetch_add(1);
  return Error();
}

void PlgCacheHttpClt::OnTaskWork() {
  tasks::QueueTaskPtr q = Queue();
  if (!q) return;
  value::SuperValue pkg = value::NewSVObject();
  pkg.SetKeyValue("list", value::NewSVArray());
  value::SuperValue list = pkg.ValueByName("list");
  int n = 0, empty = 0, bad = 0;
  q->PopTaskArgMaxFunc(CachePostPackageRecords, [&](const AnyList& args) {
    if (args.empty()) {
      empty++;
    } else if (value::NodeOfAny(args[0])) {
      list.ArrayAppendValue(value::SuperValue::FromAny(args[0]));
      n++;
    } else {
      bad++;
    }
    return true;
  });
  auto log = logging::DefaultILogger();
  for (int i = 0; i < empty; i++) log->WarnTypef(GetPlugID(), "压入了空数据!!!");
  for (int i = 0; i < bad; i++) log->WarnTypef(GetPlugID(), "非法的数据类型!!!");
  if (n > 0) {
    std::lock_guard lk(mu_);
    if (released_) return;
    postCache->Push(pkg.AsAny());
  }
  checkPost();
}

void PlgCacheHttpClt::checkPost() {
  std::string target;
  {
    std::lock_guard lk(mu_);
    target = url;
  }
  target = plugin::ReplacePlaceholderForFileName(target);
  for (;;) {
    value::SuperValue pkg;
    {
      std::lock_guard lk(mu_);
      if (released_ || !postCache) return;
      auto [ok, v] = postCache->Peek();
      if (!ok) return;
      pkg = value::SuperValue::FromAny(v);
    }
    pkg.SetKeyInt("t", utils::Now().UnixSec());
    if (!innerPost(target, pkg)) return;
    std::lock_guard lk(mu_);
    if (released_) return;
    // Only this worker takes packages out, so the oldest is still the one posted.
    postCache->Pop();
  }
}

bool PlgCacheHttpClt::innerPost(const std::string& target, const value::SuperValue& pkg) {
  const std::string json = pkg.AsJSONString(false);
  {
    std::lock_guard lk(mu_);
    lastPostUrl = target;
    lastPostData = json;
    lastPostT = utils::Now();
  }
  if (target.empty()) return true;
  net::HttpRequest req;
  req.Method = "POST";
  req.URL = target;
  req.Header.Set("Content-Type", "application/json");
  req.Body = json;
  net::HttpCallPtr call;
  {
    std::lock_guard lk(mu_);
    if (released_) return false;
    call = net::DefaultHttpClient().Submit(std::move(req));
    inFlight_ = call;
  }
  const int64_t start = MonoNanos();
  auto [resp, err] = call->Wait();
  const std::string info = Sprintf("[%s]consume:%.2f (s)", utils::DateTimeStringForShortShow(utils::Now()),
                                   double(MonoNanos() - start) / 1e9);
  std::string out, warn;
  bool ok = true;
  if (err) {
    out = Sprintf("[%s]提交数据出现了异常:%s", utils::NowString(), err.Text());
    ok = false;
  } else if (resp->StatusCode == 404 || resp->StatusCode == 503) {
    out = Sprintf("[%s]响应异常[%d]:%s", utils::NowString(), resp->StatusCode,
                  net::GetRequestHeaderAsString(resp->Header, ":", "\r\n"));
    ok = false;
  } else if (resp->BodyErr) {
    out = net::GetRequestHeaderAsString(resp->Header, ":", "\r\n");
    warn = Sprintf("提交数据后,读取响应异常:%s", resp->BodyErr.Text());
  } else {
    out = resp->Body;
    if (!out.empty()) {
      auto [v, perr] = value::NewSVFromBuf(out);
      if (!perr && v && v.IntByName("code", 0) == -1) warn = Sprintf("提交数据后,响应异常: %s", json);
    }
  }
  {
    std::lock_guard lk(mu_);
    inFlight_.reset();
    lastPostInfo = info;
    lastPostResp = out;
  }
  if (!warn.empty()) logging::DefaultILogger()->WarnTypef(GetPlugID(), "%s", warn);
  return ok;
}

std::string PlgCacheHttpClt::StatusText() const {
  tasks::QueueTaskPtr q = Queue();
  std::lock_guard lk(mu_);
  std::string s = Sprintf("cache(raw in):%d, pushfail:%d\r\n", q ? q->Count() : 0, pushfail.load());
  s += Sprintf("cache(pacakge):%d, max:%d\r\n", postCache ? postCache->Count() : 0, CachePostMaxPackages);
  s += lastPostInfo + "\r\n";
  s += Sprintf("time:%s, url:%s\r\n", utils::DateTimeString2(lastPostT), utils::MaskSecrets(lastPostUrl));
  s += std::string(32, '=') + "\r\n";
  s += "post\r\n" + lastPostData + "\r\n\r\n\r\n";
  s += "response(响应如果出现异常, 则会中断, 而且会进行重试)\r\n" + lastPostResp;
  return s;
}

plugin::HttpHookResult PlgCacheHttpClt::OnHttpStatus(plugin::PlgHttpRec& rec) {
  int32_t zero = 0;
  if (rec.RespFlag.compare_exchange_strong(zero, 1) && rec.RespW) {
    rec.RespW->WriteHeader(200);
    rec.RespW->WriteString(StatusText());
  }
  return {};
}

int64_t PlgCacheHttpClt::CachedPackages() const {
  std::lock_guard lk(mu_);
  return postCache ? postCache->Count() : 0;
}

std::string PlgCacheHttpClt::URL() const {
  std::lock_guard lk(mu_);
  return url;
}

tasks::QueueTaskPtr PlgCacheHttpClt::Queue() const {
  std::lock_guard lk(mu_);
  return cacheQueue;
}

std::pair<ObjectRef, Error> CreatePlgCacheHttpCltFunc(const AnyList& args) {
  return {std::make_shared<PlgCacheHttpClt>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
