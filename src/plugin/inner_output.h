#pragma once
// InnerOutput: the one-way sibling of InnerEx, for status and data output to
// another plugin named by id. No subscription, no topic prefix; a tag text of
// its own and a periodic task through which the owner sends its status at a
// fixed interval. Target lookup (cached, looked up again when stale), locking
// and the weak owner are as for InnerEx. When no route fits, nothing is sent
// and nothing is said.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "plugin/link_common.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

class InnerOutput : public Object {
 public:
  // Fills a status report; false: send nothing.
  using FillFuncEx = std::function<bool(const value::SuperValue& report)>;
  using FillFunc = std::function<void(const value::SuperValue& report)>;

  InnerOutput() = default;
  InnerOutput(const InnerOutput&) = delete;
  InnerOutput& operator=(const InnerOutput&) = delete;

  // "id" (N, looked up at once), "topic" (N), "tag" (N), "templ" (E),
  // "interval" (E, seconds: the periodic task). Always no error.
  Error ReloadConf(const value::SuperValue& conf, LinkTaskFunc onTick, LinkTaskFunc onStart, LinkTaskFunc onStop);
  void Release();
  bool IsRelease();
  void SetPlug(const ObjectRef& obj);
  void ConfigOwnerPlug(const ObjectRef& owner);
  uint32_t CheckDNA();
  std::string OutputTopic();
  std::string PlugID();
  std::string OutTag();
  std::string GetTempl();

  void OutputBufferTag(Bytes buf, const Any& tag);
  void OutputBufferEx(Bytes buf, const Any& sender, const Any& tag);
  // An empty topic is the output topic; a nil tag is the tag text.
  void OutputData(const std::string& topic, const Any& data, const Any& sender, const Any& tag);
  void OutputBuffer(Bytes buf);
  void SendStatus(const std::string& text);
  // Makes the report from the template, lets fill add to it, sends it when
  // fill returns true.
  void SendJsonFunc(const std::string& topic, const FillFuncEx& fill);
  void SendStatusFunc(const FillFunc& fill);
  void SendStatusFuncEx(const FillFuncEx& fill);

  ObjectRef checkGetPlug();

 private:
  Any self();
  ObjectRef owner();
  void send(std::initializer_list<linkdetail::Route> order, const std::string& topic, const Any& sender,
            const Any& data, const Any& tag);

  mutable std::mutex mu_;
  std::atomic<uint32_t> objdna_{0};
  linkdetail::linkTarget target_;
  std::string topic_;
  std::weak_ptr<Object> ownerPlug_;
  std::string templ_;
  std::string outTag_;
  std::atomic<int32_t> ReleaseFlag{0};
  linkdetail::periodicTask task_;
};
using InnerOutputPtr = std::shared_ptr<InnerOutput>;

InnerOutputPtr NewInnerOutput();

}  // namespace ephgate::plugin
