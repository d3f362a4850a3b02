#pragma once
// SubscribeCenter: publish/subscribe over named channels.
//
// Data published on a channel goes to the callbacks subscribed to it, and to
// the subscribers of the channel for everything ("allTopic", not one of the
// named channels), which get the real channel id. Delivery is synchronous (the
// callbacks run inside DispatchData, on the publisher's task) or asynchronous
// (each delivery is a task of the centre's engine in the group of the
// subscriber id, so one subscriber's deliveries run one at a time in
// publishing order, a subscriber id used on several channels sharing one
// group).
//
// Dispatch modes: 1 visits every subscriber of a channel until a synchronous
// callback sets the stop flag; any other value (mode 0, the default) also lets
// only one dispatch run per channel at a time and refuses the others with -1.
//
// Subscribing, unsubscribing and publishing may run on any tasks at once. The
// channel map and every subscriber map are read-mostly concurrent maps; a
// dispatch walks a list of its channel's subscribers made once per change
// (one lock per dispatch, none per subscriber), so it sees a subscription
// made during its walk or not, and none removed before it began. The hooks
// (OnFilter, OnSubChannel, …), Id and Desc are set before the centre is shared.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/atomic_time.h"
#include "tasks/multi_group_task.h"
#include "tasks/speed_rec.h"
#include "utils/sync_map.h"

namespace ephgate::tasks {

// A subscriber: (sender, channel id, subscriber id, data, tag, stop flag). A
// true result counts the delivery as done; setting stop ends a synchronous
// dispatch of the channel after this callback.
using SubscribeCallBack = std::function<bool(const Any& sender, const std::string& channelid, const Any& subscribeid,
                                             const Any& data, const Any& tag, bool& stop)>;

// Capabilities of objects that take subscriptions (the centre, some plugins).
class ISubscribe {
 public:
  virtual ~ISubscribe() = default;
  virtual void SubscribeChannel(const std::string& channelid, const Any& subscribeid, SubscribeCallBack cb) = 0;
};

class IUnSubscribe {
 public:
  virtual ~IUnSubscribe() = default;
  // Whether the subscriber was removed.
  virtual bool UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) = 0;
};

class SubscribeCenter;

// A text written by one task and read whole by others.
class sharedText {
 public:
  std::string Load() const {
    std::lock_guard<std::mutex> lk(mu_);
    return s_;
  }
  void Store(std::string s) {
    std::lock_guard<std::mutex> lk(mu_);
    s_.swap(s);
  }

 private:
  mutable std::mutex mu_;
  std::string s_;
};

// One channel of a centre.
class subscribeChannel : public Object {
 public:
  explicit subscribeChannel(std::string channelid) : id(std::move(channelid)) {}

  // Asynchronous deliveries whose post was refused.
  std::atomic<int32_t> fail_cnt{0};
  const std::string id;
  // Subscriber id -> its callback (a subscriberEntry object).
  utils::SyncMap listMap;
  std::weak_ptr<SubscribeCenter> owner;
  // Mode 0: 1 while a dispatch of this channel runs.
  std::atomic<int32_t> dispflag{0};
  // Start of the last dispatch; zero before the first.
  AtomicTime lastdisp_t;
  // The last push-failure text of this channel.
  sharedText TaskPushFailMsg;
  // Asynchronous deliveries taken up by a worker, and posted.
  std::shared_ptr<MonitorSpeedNTimeRec> popMonitor = NewMonitorSpeedNTimeRec();
  std::shared_ptr<MonitorSpeedNTimeRec> pushMonitor = NewMonitorSpeedNTimeRec();

  // What the last dispatch was about: "<id>, start:<time>, data:<kind>" with
  // the length of a text, byte list, list or map ("data:[]uint8(12)"); empty
  // before the first dispatch. Concurrent dispatches may mix their parts.
  std::string lastdispstr() const;
  // Records the start of a dispatch of data.
  void noteDispatch(const Any& data);
  int64_t SubscribeCount() { return utils::SyncMapLength(listMap); }

  std::string String() const override { return id; }

 private:
  friend class SubscribeCenter;
  struct subscriberList;
  // The subscribers as one list for the dispatches, made at the first
  // dispatch after a change of listMap: a dispatch walks it without a map
  // lookup or a lock per subscriber.
  std::shared_ptr<const subscriberList> subscribers();
  // listMap changed (after the change): the list goes, so that it keeps no
  // subscriber that left.
  void changed();

  // Kind of the last data plus one (0: none) in the top byte, its length below.
  std::atomic<uint64_t> lastdisp_data_{0};
  std::mutex listMu_;  // guards list_
  std::shared_ptr<const subscriberList> list_;
};

using SubscribeChannelPtr = std::shared_ptr<subscribeChannel>;

class SubscribeCenter : public Object, public ISubscribe, public IUnSubscribe {
 public:
  using ChannelHook = std::function<void(const std::string& channelid, int64_t count)>;
  using PushFailHook = std::function<void(const Any& sender, const std::string& channelid, const Any& subscribeid,
                                          const Any& data, const Any& tag)>;
  using ChannelFilter = std::function<bool(const std::string& channelid, const SubscribeChannelPtr& ch)>;
  using ChannelLess = std::function<bool(const SubscribeChannelPtr& a, const SubscribeChannelPtr& b)>;

  // Use NewSubscribeCenter: the engine is DefaultWorkers (made when needed).
  SubscribeCenter();
  SubscribeCenter(const SubscribeCenter&) = delete;
  SubscribeCenter& operator=(const SubscribeCenter&) = delete;

  std::atomic<bool> asynExec{false};
  // 1: mode 1; any other value: mode 0.
  std::atomic<uint8_t> DispMode{0};
  // Channel id (text) -> subscribeChannel.
  utils::SyncMap listMap;
  const SubscribeChannelPtr allTopic = std::make_shared<subscribeChannel>("allTopic");
  // When set, a delivery happens only when this returns true for its arguments
  // (asynchronous centre: checked on the worker).
  SubscribeCallBack OnFilter;
  // Deliveries carried out, and DispatchData calls.
  std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Exec = NewMonitorSpeedNTimeRec();
  std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Push = NewMonitorSpeedNTimeRec();
  // After a subscription (channel, subscriber count) and a removal (channel,
  // remaining count); the all-topics channel is named "*".
  ChannelHook OnSubChannel;
  ChannelHook OnUnSubChannel;
  // An asynchronous delivery could not be posted. Without it the failure text
  // is kept in LastWarn_TaskPush and the channel's TaskPushFailMsg.
  PushFailHook OnPushFail;
  sharedText LastWarn_TaskPush;
  // When set, a named channel whose last subscriber leaves is dropped with
  // its counters, so that names coming from outside cannot pile up. Set
  // before the centre is shared.
  bool FreeEmptyChannels = false;
  // Name printed in push-failure texts.
  std::string Id;
  std::string Desc;

  // ---- Settings ----
  SubscribeCenter& ConfigDispMode(uint8_t mode);
  // true starts the engine; false stops an engine of the centre's own.
  SubscribeCenter& ConfigASyncDispatch(bool async);
  // An engine of the centre's own (defaults of NewMultiGroupTask), not started.
  void CreateSingleTask();
  // Sets these on the engine, whichever it is, and starts it.
  void ConfigInnerTask(int32_t minwork, int32_t maxwork, int32_t maxqueue);
  // Both leave DefaultWorkers unchanged.
  SubscribeCenter& ConfigASyncTaskMaxWorkNum(int32_t n);
  SubscribeCenter& ConfigASyncTaskDefaultMaxQueue(int32_t n);
  int32_t GetASyncTaskDefaultMaxQueue() const;
  MultiGroupTaskPtr InnerTask() const { return task.load(); }

  // ---- Subscription ----
  // Makes the channel on first use; a second call with one subscriber id
  // replaces its callback.
  void SubscribeChannel(const std::string& channelid, const Any& subscribeid, SubscribeCallBack cb) override;
  void SubscribeAllChannel(const Any& subscribeid, SubscribeCallBack cb);
  bool UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) override;
  // -1 when the channel does not exist, else the subscribers left.
  int64_t UnsubscribeChannelV0(const std::string& channelid, const Any& subscribeid);
  bool UnSubscribeAllChannel(const Any& subscribeid);
  int64_t ChannelSubscribeCount(const std::string& channelid);

  // ---- Publishing ----
  // Hands the data to the all-topics subscribers and to those of the channel;
  // the number reached (asynchronous: posted), a busy mode-0 channel adding -1.
  int64_t DispatchData(const std::string& channelid, const Any& sender, const Any& data, const Any& tag);
  int64_t DispatchSimple(const std::string& channelid, const Any& data) {
    return DispatchData(channelid, Any(), data, Any());
  }

  // ---- Reports ----
  // Named channels ("allTopic" not counted), and of them those with subscribers.
  int64_t ChannelCount();
  std::pair<int64_t, int64_t> ChannelCountEx();
  std::vector<std::string> GetChannelIDList();
  // Channels whose last dispatch lies less than span in the past.
  std::vector<std::string> GetChannelIDListEx(Duration span);
  // The channels the filter accepts (all without one), sorted by less when given.
  std::vector<SubscribeChannelPtr> ListChannelEx(const ChannelFilter& filter, const ChannelLess& less);
  // The named channel; null when it does not exist.
  SubscribeChannelPtr GetChannel(const std::string& channelid);
  // "SubscribeCenter-0x…".
  std::string String() const override;
  std::string TaskGroupStatusString(const std::string& groupid) const;
  // The seven-line block of a channel; "" when it does not exist.
  std::string ChannelStatusString(const std::string& channelid);
  // Blocks of the first count channels in report order (at least one).
  std::string ChannelDetails(int64_t count);
  std::string StatusSimple();
  // Channels dispatched within span or with subscribers.
  std::string LatestChannel(Duration span);
  std::string StatusString();

  // The task callback of asynchronous deliveries.
  static void onMultiTaskCb(MultiGroupTaskRec& rec);

 private:
  SubscribeChannelPtr getOrMakeChannel(const std::string& channelid);
  int64_t dispatchChannel(subscribeChannel& ch, const std::string& channelid, const Any& sender, const Any& data,
                          const Any& tag);
  int64_t walkChannel(subscribeChannel& ch, const std::string& channelid, const Any& sender, const Any& data,
                      const Any& tag);
  bool deliver(subscribeChannel& ch, const SubscribeCallBack& cb, const Any& sender, const std::string& channelid,
               const Any& subscribeid, const Any& data, const Any& tag, bool& stop);
  bool unsubscribe(subscribeChannel& ch, const std::string& hookid, const Any& subscribeid);
  std::string channelBlock(subscribeChannel& ch);

  std::atomic<MultiGroupTaskPtr> task;
  // Orders making a channel and adding to it against dropping it empty.
  std::mutex channels_mu_;
};

using SubscribeCenterPtr = std::shared_ptr<SubscribeCenter>;

// A synchronous mode-0 centre on DefaultWorkers; panics with
// "DefaultWorkers创建失败!!!" when that cannot be made.
SubscribeCenterPtr NewSubscribeCenter();
// NewSubscribeCenter, asynchronous delivery, mode 1.
SubscribeCenterPtr NewSubscribeCenterASync();

// The process-wide centre, made on first use (a caller that comes meanwhile
// waits for the maker). True when it exists.
bool CheckDefaultSubscribeCenter();
// The process-wide centre; panics with "DefaultSubscribeCenter创建失败!!!"
// when it cannot be made.
const SubscribeCenterPtr& DefaultSubscribeCenter();

}  // namespace ephgate::tasks
