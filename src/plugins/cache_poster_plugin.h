#pragma once
// "net.http.cache.clt": collects JSON records handed to it by other plugins,
// packs them into packages of at most ten records and posts each package as
// JSON to a configured URL. A package whose post fails in transport or is
// answered 404 or 503 stays cached and is posted again on the next pass; at
// most five packages are cached, so a long outage drops the oldest.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "net/httpclient/client.h"
#include "plugin/plg_base.h"
#include "tasks/queue_task.h"
#include "utils/queues.h"

namespace ephgate::plugins {

// Records per package and packages kept.
inline constexpr int CachePostPackageRecords = 10;
inline constexpr int64_t CachePostMaxPackages = 5;

class PlgCacheHttpClt : public plugin::PlgBase,
                        public plugin::IReloadConf,
                        public plugin::IObjectNotify,
                        public plugin::ISendKVs,
                        public plugin::IHttpStatus {
 public:
  explicit PlgCacheHttpClt(std::string id) : PlgBase(std::move(id)) {}

  // "input-ex" (the input link), then on the first configuration the queue
  // task and its worker; "url", "maxcache", "idle_sleep_interval_secs"
  // whenever present (a pass interval below 1 s keeps 1 s). Always no error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // Code 2: ReloadConf of a configuration, else "非法的JSON配置". Code 1:
  // release: a post in flight is cancelled, the worker stopped and waited
  // for, cached packages dropped.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  // One value tree is the record; otherwise key/value pairs under "topic".
  // An odd count of values queues nothing and gives "kv Pairs 长度必须是双数".
  Error SendKVs(const std::string& topic, const AnyList& values) override;
  // The status text.
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;
  std::string StatusText() const;

  // One pass of the worker: a package from up to ten queued records, then
  // the cache posted oldest first.
  void OnTaskWork();

  int64_t CachedPackages() const;
  uint32_t PushFail() const { return pushfail.load(); }
  std::string URL() const;
  tasks::QueueTaskPtr Queue() const;

 private:
  void checkPost();
  bool innerPost(const std::string& target, const value::SuperValue& pkg);
  void warnOddOnce(const std::string& text);

  std::atomic<uint32_t> startflag{0};
  std::atomic<uint32_t> pushfail{0};
  mutable std::mutex mu_;
  std::string url;
  std::shared_ptr<utils::QueueMax> postCache;
  tasks::QueueTaskPtr cacheQueue;
  std::string lastPostData;
  std::string lastPostResp;
  Time lastPostT;
  std::string lastPostUrl;
  std::string lastPostInfo;
  net::HttpCallPtr inFlight_;
  bool released_ = false;
  int64_t lastOddWarnNs_ = 0;
};

std::pair<ObjectRef, Error> CreatePlgCacheHttpCltFunc(const AnyList& args);

}  // namespace ephgate::plugins
