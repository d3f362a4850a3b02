#pragma once
// "net.wsclt.test": loads a topic server with many topic clients at once. A
// test starts a batch of clients; each subscribes to one random topic of a
// set of random topic names and publishes random texts to random topics of
// that set at a fixed pace until its timer stops it. Tests start from the
// configuration's "do" object or from the action 1 of the plugin's HTTP
// hook; the status page shows the traffic and the client counts.
//
// Sizes are capped (see WsTestLimits) so that one request cannot exhaust the
// process: a batch beyond the running-client cap starts only what fits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "net/ws/client.h"
#include "plugin/capabilities.h"
#include "plugin/plg_base.h"
#include "plugins/ws_plugin_common.h"

namespace ephgate::plugins {

// Caps of the test parameters.
struct WsTestLimits {
  int64_t max_batch_clients = 1000;    // "client-n" of one batch
  int64_t max_running_clients = 1000;  // started and not yet stopped, all batches
  int64_t max_topics = 10000;          // "topic-n"
  int64_t max_data = 1024 * 1024;      // "data-n"
  int64_t max_secs = 86400;            // "secs"
};

// The parameters of one test, defaults in place.
struct WsTestParams {
  std::string url;
  int64_t client_n = 100;
  int64_t topic_n = 100;
  int64_t data_n = 1024;
  int64_t secs = 60;
  int64_t sleepms = 100;
};

class ProjWsCltTestPlug : public plugin::PlgBase,
                          public plugin::IReloadConf,
                          public plugin::IObjectNotify,
                          public plugin::IHttpDo,
                          public plugin::IHttpStatus {
 public:
  explicit ProjWsCltTestPlug(std::string id) : PlgBase(std::move(id)) {}

  std::atomic<int32_t> online_n{0};
  std::atomic<int32_t> start_n{0};
  std::atomic<int32_t> stop_n{0};

  // Records first; then "url" (when not empty) and, when "do" is present, a
  // test with its parameters, whose error is returned ("缺少url").
  Error ReloadConf(const value::SuperValue& conf) override;
  // 2: ReloadConf ("非法的JSON配置" for anything but a configuration); 1:
  // released (the records leave the monitor centre; running clients go on
  // until their timers stop them).
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  // "action" 1 starts a test from the request's parameters and answers
  // "测试开始" (also when nothing could start); else a help page.
  plugin::HttpHookResult OnHttpDo(plugin::PlgHttpRec& rec) override;
  // "send-info", "recv-info", "online-n", "start-n", "stop-n", "dura".
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;

  // The parameters of a "do" object: integers, texts read as decimal, the
  // defaults for absent or unreadable ones (and for a value that is no object).
  static WsTestParams ParamsFromConf(const value::SuperValue& d);
  Error innerDo(const value::SuperValue& d);
  // Starts one batch; "缺少url" when neither the test nor the configuration
  // names a server.
  Error startTest(const WsTestParams& p);

  Duration TestDura() const { return Duration(test_dura_ns.load()); }
  std::string Url() const;
  const WsMonitorPair& Monitors() const { return monitors_; }

  // Settings for tests of this plugin; set before the first test.
  WsTestLimits Limits;
  net::WsClientOptions ClientOptions;

 private:
  std::atomic<int64_t> test_dura_ns{0};
  mutable std::mutex mu_;  // guards url
  std::string url;
  WsMonitorPair monitors_;
};

std::pair<ObjectRef, Error> CreateProjWsCltTestPlugFunc(const AnyList& args);

}  // namespace ephgate::plugins
