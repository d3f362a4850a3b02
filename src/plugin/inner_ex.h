#pragma once
// InnerEx: a wire from the plugin that owns it to another plugin named by id.
// Through it the owner subscribes to a topic of the target (input) or hands
// the target data, byte buffers and JSON reports under a topic (output). The
// route is chosen by what the target offers: IDispatchData, ISendKVs, a lent
// subscribe centre (IGetSubscriber), or the target being a SubscribeCenter.
//
// The target is looked up by id at the first operation that needs it and
// cached; when the plugin under that id has since been released or replaced,
// the next operation looks it up again, so data reaches the new plugin (a
// target given with SetPlug stays). The fields are guarded by the link's own
// lock, which is never held while the target or a callback runs; the owner is
// held weakly. Any number of tasks may send while another configures or
// releases the link.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "plugin/link_common.h"
#include "tasks/subscribe_center.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

class InnerEx : public Object, public value::ISVRequest {
 public:
  using FillFunc = std::function<void(const value::SuperValue& report)>;

  InnerEx() = default;
  InnerEx(const InnerEx&) = delete;
  InnerEx& operator=(const InnerEx&) = delete;

  // A cached target and not released.
  bool IsValid();
  // Whether the last ReloadConf changed the target id or the template.
  bool ConfIsChanged();
  void ConfigOwnerPlug(const ObjectRef& owner);
  void ConfigJsonFields(std::string fields);
  // Type tag of the link's warnings (empty by default).
  void ConfigTypeStr(std::string s);
  std::string TypeStr();
  // Ends the subscription and forgets the target and its id.
  void Reset();
  void SetTaskTopic(std::string topic);
  std::string TaskTopic();
  std::string PlugID();
  std::string SubscribeTopic();
  // A new id ends the subscription and forgets the cached target.
  void SetInnerPlugId(const std::string& id);
  // Ends the subscription, marks the link released, forgets the target.
  void Release();
  bool IsRelease();
  // The template with its placeholders replaced.
  std::string GetTempl();
  // "<owner>(<owner type>)-InnerEx", without owner "<address>-InnerEx".
  std::string String() const override;
  // "<id>-<type>(<address>)-<topic>" with a cached target, else "<id>(nil)".
  std::string StatusString();
  // A target of the caller's; it stays until the id changes, Reset or Release.
  void SetPlug(const ObjectRef& obj);
  // The link number (taken on the first call).
  uint32_t CheckDNA();

  // Ends the current subscription (kept when the target cannot be found or
  // takes no unsubscription).
  void UnSubscribePre();
  // Subscribes to the text of "topic" (factory variables and file-name
  // placeholders replaced); nothing without a configuration.
  Error SubscribeFromConf(const value::SuperValue& conf, const tasks::SubscribeCallBack& cb);
  // Subscribes the link to prefix+topic of the target.
  Error Subscribe(const std::string& topic, const tasks::SubscribeCallBack& cb);
  // Subscribes another subscriber id (not recorded); the topic with prefix.
  std::pair<std::string, Error> SubscribeEx(const std::string& topic, const Any& subscribeid,
                                            const tasks::SubscribeCallBack& cb);
  // Ends such a subscription (topic as SubscribeEx returned it).
  void UnSubscribeEx(const std::string& topic, const Any& subscribeid);

  // "id" (N), "templ" (E), "jsonfields" (E), "topic" (E), "topic-prefix" (E);
  // a value that is no object is the target id. Always no error.
  Error ReloadConf(const value::SuperValue& conf);
  Error ReloadConfAndSubscribe(const value::SuperValue& conf, const tasks::SubscribeCallBack& cb);
  // "topic" (N) and "interval" (E, seconds) of the periodic task.
  Error ReloadTaskConf(const value::SuperValue& conf, LinkTaskFunc onTick, LinkTaskFunc onStart, LinkTaskFunc onStop);

  // Buffers and data to the target under the send topic (see each route order).
  void OutputBufferTag(Bytes buf, const Any& tag);
  void OutputTaskBuffer(Bytes buf);
  void OutputBufferEx(Bytes buf, const Any& sender, const Any& tag);
  void SendTopicBuffer(const std::string& topic, Bytes buf);
  // Forwards a value request to the target (ISVRequest).
  void RequestSV(const value::SuperValue& req, const value::SuperValue& resp) override;
  // Any data to the target; a failure goes to the data's ICallBack.
  void DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag);
  // JSON reports: template, fill, field filter.
  void SendTaskTopic(const FillFunc& fill);
  void SendTopicEx(const std::string& topic, const FillFunc& fill);
  void SendTopic(const std::string& topic, const FillFunc& fill);

  // The target now (looked up again when the cached one is stale); null
  // when there is none.
  ObjectRef checkGetPlug();

 private:
  Any self();
  ObjectRef owner();
  std::string prefixed(const std::string& topic);
  void warnNoRoute(const std::string& id);

  mutable std::mutex mu_;
  std::weak_ptr<Object> ownerPlug_;
  std::atomic<uint32_t> objdna_{0};
  std::string typeStr_;
  linkdetail::linkTarget target_;
  std::string subscribeTopic_;
  std::weak_ptr<Object> subPlug_;  // where subscribeTopic_ was subscribed
  std::string topicPrefix_;
  std::string taskTopic_;
  std::string templ_;
  std::string jsonfields_;
  bool confIsChanged_ = false;
  std::atomic<int32_t> ReleaseFlag{0};
  linkdetail::periodicTask task_;
};
using InnerExPtr = std::shared_ptr<InnerEx>;

InnerExPtr NewInnerEx();

}  // namespace ephgate::plugin
