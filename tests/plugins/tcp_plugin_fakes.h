#pragma once
// Link targets and sources for the TCP plugin tests, and small helpers to
// make plugins from entries and read their status pages.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "net/http/json_table.h"
#include "net/http/request.h"
#include "net/http/response_recorder.h"
#include "net/tcp/server.h"
#include "plugin/capabilities.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_lists.h"
#include "plugins/json_value.h"
#include "plugins/net_plugin_types.h"
#include "tasks/subscribe_center.h"
#include "utils/obj_factory.h"
#include "value/super/super_value.h"

namespace tcpplugtest {

using namespace ephgate;
using pluginstest::JSON;

// Keeps what reaches it: byte lists appended per sender (a server
// connection by its peer address, no sender as "nil"), other data as JSON.
class StreamRec : public Object, public plugin::IDispatchData {
 public:
  Error DispatchData(const std::string&, const Any& sender, const Any& data, const Any&) override {
    std::string key = "other";
    if (sender.IsNil()) {
      key = "nil";
    } else if (auto c = sender.ObjAs<net::TcpServerClientConnection>()) {
      key = c->GetRemoteAddr();
    }
    std::lock_guard<std::mutex> lk(mu_);
    ++deliveries_;
    if (const Bytes* b = data.TryBytes()) {
      streams_[key].append(reinterpret_cast<const char*>(b->data()), b->size());
    } else if (auto v = value::SuperValue::FromAny(data)) {
      reports_.push_back(v.AsJSONString(true));
    }
    return Error();
  }
  std::string Stream(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = streams_.find(key);
    return it == streams_.end() ? std::string() : it->second;
  }
  std::map<std::string, std::string> Streams() {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_;
  }
  size_t StreamSize(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = streams_.find(key);
    return it == streams_.end() ? 0 : it->second.size();
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }
  int64_t Deliveries() {
    std::lock_guard<std::mutex> lk(mu_);
    return deliveries_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> streams_;
  std::vector<std::string> reports_;
  int64_t deliveries_ = 0;
};

// A plugin whose topics others subscribe to through the centre it lends.
class Source : public Object, public plugin::IGetSubscriber {
 public:
  tasks::SubscribeCenterPtr GetSubscriber() override { return centre; }
  void Publish(const std::string& topic, const Any& data) { centre->DispatchData(topic, Any(), data, Any()); }
  // Synchronous: a delivery is done when Publish returns.
  tasks::SubscribeCenterPtr centre = tasks::NewSubscribeCenter();
};

inline void Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugins::StartNetPlugins();
    (void)utils::RegisterCreate("test.tcp.rec", [](const AnyList&) {
      return std::pair<ObjectRef, Error>(std::make_shared<StreamRec>(), Error());
    });
    (void)utils::RegisterCreate("test.tcp.src", [](const AnyList&) {
      return std::pair<ObjectRef, Error>(std::make_shared<Source>(), Error());
    });
  });
}

// The plugin the entry leaves under id (null when it failed).
template <class T>
std::shared_ptr<T> Make(const std::string& id, const std::string& type, const std::string& conf = "") {
  Setup();
  std::string entry = Sprintf(R"({"id":"%s","type":"%s")", id, type);
  if (!conf.empty()) entry += Sprintf(R"(,"conf":%s)", conf);
  entry += "}";
  plugin::PlgResult r = plugin::PlgCheckReloadFromJSON(JSON(entry));
  EXPECT_TRUE(r.err.IsNil()) << entry << ": " << r.err.Text();
  return std::dynamic_pointer_cast<T>(r.result);
}

// Releases the plugin held under id the framework's way (an entry of no type).
inline void Drop(const std::string& id) {
  (void)plugin::PlgCheckReloadFromJSON(JSON(Sprintf(R"({"id":"%s","type":"NONE"})", id)));
}

// Drops the plugins of a test when the test ends, so the ids are fresh for
// the next run.
class Dropper {
 public:
  Dropper(std::initializer_list<std::string> ids) : ids_(ids) {}
  ~Dropper() {
    for (const auto& id : ids_) Drop(id);
  }

 private:
  std::vector<std::string> ids_;
};

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Page {
  int code = 0;
  std::string body;
};

// The status hook's answer to a request with the given query.
template <class P>
Page StatusPage(P& plug, const std::string& query = "") {
  auto req = net::NewRequest("GET", "/plug/x/status" + (query.empty() ? std::string() : "?" + query));
  net::ResponseRecorder w;
  plugin::PlgHttpRec rec(&w, req.get());
  auto r = plug.OnHttpStatus(rec);
  EXPECT_TRUE(r.result.IsNil());
  EXPECT_TRUE(r.err.IsNil());
  return {w.Code(), w.Body()};
}

// The record page's JSON as it stands inside the page.
inline std::string RecordText(const value::SuperValue& v) { return net::JSStringLiteral(v.AsJSONString(false)); }

}  // namespace tcpplugtest
