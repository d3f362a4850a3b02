#pragma once
// "net.http.cmd.clt" and "net.http.clt.notify": two twin plugins that poll a
// URL on the 10 s grid until they have one good answer. The remote list client
// applies the plugin list it fetches (so a central server can configure the
// service); the notify client requests until a JSON answer reports success (a
// start-up notification). Both show their state on the plugin status page.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/plg_base.h"

namespace ephgate::plugins {

// The polling grid of both clients (10 s); tests shorten it (at least 1 s).
// Takes effect for tasks started afterwards.
void SetHttpCltPollInterval(Duration d);
Duration HttpCltPollInterval();

// The shared state and polling of both clients.
class PlgHttpPollClt : public plugin::PlgBase,
                       public plugin::IReloadConf,
                       public plugin::IObjectNotify,
                       public plugin::IHttpStatus {
 public:
  explicit PlgHttpPollClt(std::string id) : PlgBase(std::move(id)) {}

  // "url" (non-empty text), "check-list" (remote list client, integer,
  // whenever present), "force-reload" (integer, default 0: 1 makes a request
  // due); then starts the polling task once. Always no error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // Code 2 with a configuration: ReloadConf; with anything else "非法的JSON配置".
  // Code 1: the polling task ends at its next run.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  // The record page of the state (URLs masked).
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;

  // One request now.
  virtual void Request() = 0;
  // One run of the polling task: a request when one is due.
  void RunOnce();

  // The state, for the status page and tests.
  struct State {
    std::string url, lastRequestURL, last_resp;
    int64_t check_list_flag = 0, request_succ_n = 0;
    uint32_t startflag = 0;
    Time last_request_task_t, last_resp_t;
  };
  State Snapshot() const;
  // The status object as JSON text.
  std::string StatusJSON() const;

 protected:
  // The URL with its placeholders filled now.
  std::string currentURL() const;
  void setResp(std::string resp);
  void succeeded(const std::string& u);

  virtual bool isNotify() const = 0;

  mutable std::mutex mu_;
  // The configured text; its file-name placeholders (date fields included)
  // are filled at every use, so a URL holding "$dd$" changes after midnight.
  std::string url;
  std::string lastRequestURL;
  int64_t check_list_flag = 0;
  int64_t request_succ_n = 0;
  std::atomic<uint32_t> startflag{0};
  Time last_request_task_t;
  std::string last_resp;
  Time last_resp_t;
};

class PlgCmdHttpClt : public PlgHttpPollClt {
 public:
  explicit PlgCmdHttpClt(std::string id) : PlgHttpPollClt(std::move(id)) {}
  void Request() override;

 protected:
  bool isNotify() const override { return false; }

 private:
  std::string plainWarnedURL_;  // the configured URL last warned about as plain "http://"
};

class PlgHttpCltNotify : public PlgHttpPollClt {
 public:
  explicit PlgHttpCltNotify(std::string id) : PlgHttpPollClt(std::move(id)) {}
  void Request() override;

 protected:
  bool isNotify() const override { return true; }
};

std::pair<ObjectRef, Error> CreateCmdHttpCltPlugFunc(const AnyList& args);
std::pair<ObjectRef, Error> CreatePlgHttpCltNotifyFunc(const AnyList& args);

}  // namespace ephgate::plugins
