#pragma once
// Link targets that record what reaches them, by route.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "plugin/capabilities.h"
#include "tasks/subscribe_center.h"

namespace plugtest {

using namespace ephgate;

// An object sender is kept as the text of its address, so a recording
// target never holds the link that delivered to it.
inline Any keep(const Any& v) {
  if (v.kind() != Kind::Object) return v;
  return Any(Sprintf("obj@%x", Any::Uint64(reinterpret_cast<uintptr_t>(v.Obj().get()))));
}

struct Delivery {
  Delivery(std::string r, std::string t, const Any& s, Any d, Any g, size_t n = 1)
      : route(std::move(r)), topic(std::move(t)), sender(keep(s)), data(std::move(d)), tag(std::move(g)), values(n) {}
  std::string route, topic;
  Any sender, data, tag;
  size_t values = 1;  // ISendKVs: the number of values
};

class Recorder {
 public:
  void add(Delivery d) {
    std::lock_guard lk(mu_);
    got_.push_back(std::move(d));
  }
  std::vector<Delivery> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Delivery> got_;
};

class DispatchT : public Object, public Recorder, public plugin::IDispatchData {
 public:
  Error DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag) override {
    add({"dispatch", topic, sender, data, tag});
    return refuse;
  }
  Error refuse;
};

class KVsT : public Object, public Recorder, public plugin::ISendKVs {
 public:
  Error SendKVs(const std::string& topic, const AnyList& values) override {
    add({"kvs", topic, Any(), values.empty() ? Any() : values[0], Any(), values.size()});
    return Error();
  }
};

class BothT : public DispatchT, public plugin::ISendKVs {
 public:
  Error SendKVs(const std::string& topic, const AnyList& values) override {
    add({"kvs", topic, Any(), values.empty() ? Any() : values[0], Any(), values.size()});
    return Error();
  }
};

// A centre lent through IGetSubscriber, also offering ISendKVs.
class CentreT : public Object, public Recorder, public plugin::IGetSubscriber, public plugin::ISendKVs {
 public:
  CentreT() {
    centre->SubscribeAllChannel(Any("rec"), [this](const Any& sender, const std::string& ch, const Any&,
                                                   const Any& data, const Any& tag, bool&) {
      add({"centre", ch, sender, data, tag});
      return true;
    });
  }
  tasks::SubscribeCenterPtr GetSubscriber() override { return centre; }
  Error SendKVs(const std::string& topic, const AnyList& values) override {
    add({"kvs", topic, Any(), values.empty() ? Any() : values[0], Any(), values.size()});
    return Error();
  }
  tasks::SubscribeCenterPtr centre = tasks::NewSubscribeCenter();
};

// Records the deliveries of a centre that is itself the target.
inline std::shared_ptr<Recorder> recordCentre(const tasks::SubscribeCenterPtr& c) {
  auto r = std::make_shared<Recorder>();
  c->SubscribeAllChannel(
      Any("rec"), [r](const Any& sender, const std::string& ch, const Any&, const Any& data, const Any& tag, bool&) {
        r->add({"own", ch, sender, data, tag});
        return true;
      });
  return r;
}

class NoneT : public Object {};

class SubT : public Object, public Recorder, public plugin::ISubscribe, public plugin::IUnSubscribe {
 public:
  void SubscribeChannel(const std::string& ch, const Any& id, tasks::SubscribeCallBack) override {
    add({"sub", ch, id, Any(), Any()});
  }
  bool UnsubscribeChannel(const std::string& ch, const Any& id) override {
    add({"unsub", ch, id, Any(), Any()});
    return true;
  }
};

class SVT : public Object, public value::ISVRequest {
 public:
  void RequestSV(const value::SuperValue& req, const value::SuperValue& resp) override {
    resp.SetKeyValues("echo", req.StringByName("q"));
  }
};

// Data that wants to hear about a failed delivery.
class CbData : public Object, public plugin::ICallBack {
 public:
  void CallBack(const Any& sender, const Error& err) override {
    std::lock_guard lk(mu);
    calls.push_back(std::string(sender.IsNil() ? "nil" : "sender") + ":" + err.Text());
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace plugtest
