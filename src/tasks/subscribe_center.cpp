#include "tasks/subscribe_center.h"

#include "base/format.h"
#include "base/panic.h"
#include "tasks/stderr_text.h"
#include "utils/text.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace ephgate::tasks {

namespace {

// A mode-0 dispatch refused after the running one has taken this long warns.
constexpr Duration kBlockedWarnAfter{10LL * 1000 * 1000 * 1000};
constexpr uint64_t kLenMask = (uint64_t(1) << 56) - 1;

// The callback stored under a subscriber id.
class subscriberEntry : public Object {
 public:
  explicit subscriberEntry(SubscribeCallBack f) : cb(std::move(f)) {}
  const SubscribeCallBack cb;
};

// One asynchronous delivery; it keeps its centre and channel alive until run.
class async_rec : public Object {
 public:
  SubscribeCallBack cb;
  Any sender;
  std::string channelid;
  Any subscribeid;
  Any data;
  Any tag;
  SubscribeChannelPtr channel;
  std::shared_ptr<SubscribeCenter> center;

  void release() {
    cb = nullptr;
    sender = subscribeid = data = tag = Any();
    channel.reset();
    center.reset();
  }
};

SubscribeChannelPtr asChannel(const Any& v) { return std::static_pointer_cast<subscribeChannel>(v.Obj()); }

bool hasSubscriber(utils::SyncMap& m) {
  bool any = false;
  m.Range([&any](const Any&, const Any&) {
    any = true;
    return false;
  });
  return any;
}

uint64_t lengthOf(const Any& v) {
  size_t n = 0;
  switch (v.kind()) {
    case Kind::String: n = v.Str().size(); break;
    case Kind::Bytes: n = v.GetBytes().size(); break;
    case Kind::List: n = v.List().size(); break;
    case Kind::Map: n = v.Map().size(); break;
    default: return 0;
  }
  return uint64_t(n) > kLenMask ? kLenMask : uint64_t(n);
}

bool hasLength(Kind k) { return k == Kind::String || k == Kind::Bytes || k == Kind::List || k == Kind::Map; }

// The data of a failure text: a byte list as hexadecimal of its first 128
// bytes, anything else in its default text form.
std::string dataText(const Any& data) {
  if (const Bytes* b = data.TryBytes()) {
    if (b->empty()) return std::string();
    return utils::BufToHexStr(*b, 128, "");
  }
  return ToText(data);
}

}  // namespace

// ---- subscribeChannel --------------------------------------------------------

struct subscribeChannel::subscriberList {
  struct one {
    Any id;
    std::shared_ptr<const subscriberEntry> entry;
  };
  std::vector<one> all;
};

std::shared_ptr<const subscribeChannel::subscriberList> subscribeChannel::subscribers() {
  std::lock_guard<std::mutex> lk(listMu_);
  if (list_) return list_;
  auto l = std::make_shared<subscriberList>();
  listMap.Range([&l](const Any& id, const Any& v) {
    l->all.push_back({id, std::static_pointer_cast<const subscriberEntry>(v.Obj())});
    return true;
  });
  list_ = l;
  return l;
}

void subscribeChannel::changed() {
  std::shared_ptr<const subscriberList> old;
  std::lock_guard<std::mutex> lk(listMu_);
  old.swap(list_);
}

void subscribeChannel::noteDispatch(const Any& data) {
  lastdisp_t.StoreNow();
  const uint64_t kind = uint64_t(data.kind()) + 1;
  lastdisp_data_.store((kind << 56) | lengthOf(data), std::memory_order_relaxed);
}

std::string subscribeChannel::lastdispstr() const {
  const Time t = lastdisp_t.Load();
  if (t.IsZero()) return std::string();
  const uint64_t d = lastdisp_data_.load(std::memory_order_relaxed);
  std::string kind = "?";
  if ((d >> 56) != 0) {
    const Kind k = Kind(uint8_t((d >> 56) - 1));
    kind = KindName(k);
    if (hasLength(k)) kind += Sprintf("(%d)", Any::Uint64(d & kLenMask));
  }
  return Sprintf("%s, start:%s, data:%s", id, utils::DateTimeString3(t), kind);
}

// ---- Creation and settings ---------------------------------------------------

SubscribeCenter::SubscribeCenter() : task(DefaultWorkers()) {}

SubscribeCenterPtr NewSubscribeCenter() {
  auto c = std::make_shared<SubscribeCenter>();
  c->allTopic->owner = c;
  return c;
}

SubscribeCenterPtr NewSubscribeCenterASync() {
  auto c = NewSubscribeCenter();
  c->ConfigASyncDispatch(true).ConfigDispMode(1);
  return c;
}

SubscribeCenter& SubscribeCenter::ConfigDispMode(uint8_t mode) {
  DispMode.store(mode);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncDispatch(bool async) {
  const MultiGroupTaskPtr& dw = DefaultWorkers();
  asynExec.store(async);
  MultiGroupTaskPtr engine = task.load();
  if (async) {
    (void)engine->Start();
  } else if (engine != dw) {
    engine->Stop();
  }
  return *this;
}

void SubscribeCenter::CreateSingleTask() { task.store(NewMultiGroupTask()); }

void SubscribeCenter::ConfigInnerTask(int32_t minwork, int32_t maxwork, int32_t maxqueue) {
  MultiGroupTaskPtr engine = task.load();
  engine->ConfigMinWork(minwork).ConfigMaxWork(maxwork).ConfigChannelMaxQueueSize(maxqueue);
  (void)engine->Start();
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskMaxWorkNum(int32_t n) {
  const MultiGroupTaskPtr& dw = DefaultWorkers();
  MultiGroupTaskPtr engine = task.load();
  if (engine != dw) engine->ConfigMaxWork(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskDefaultMaxQueue(int32_t n) {
  const MultiGroupTaskPtr& dw = DefaultWorkers();
  MultiGroupTaskPtr engine = task.load();
  if (engine != dw) engine->ConfigChannelMaxQueueSize(n);
  return *this;
}

int32_t SubscribeCenter::GetASyncTaskDefaultMaxQueue() const { return task.load()->GetChannelMaxQueueSize(); }

// ---- Subscription --------------------------------------------------------------

SubscribeChannelPtr SubscribeCenter::GetChannel(const std::string& channelid) {
  auto [v, ok] = listMap.Load(Any(channelid));
  if (!ok) return nullptr;
  return asChannel(v);
}

SubscribeChannelPtr SubscribeCenter::getOrMakeChannel(const std::string& channelid) {
  if (SubscribeChannelPtr ch = GetChannel(channelid)) return ch;
  auto made = std::make_shared<subscribeChannel>(channelid);
  if (ObjectRef me = weak_from_this().lock()) made->owner = std::static_pointer_cast<SubscribeCenter>(me);
  // Two tasks making the same channel: the first stored wins.
  auto [got, loaded] = listMap.LoadOrStore(Any(channelid), Any(made));
  return loaded ? asChannel(got) : made;
}

bool SubscribeCenter::unsubscribe(subscribeChannel& ch, const std::string& hookid, const Any& subscribeid) {
  if (!ch.listMap.Remove(subscribeid)) return false;
  ch.changed();
  if (FreeEmptyChannels && &ch != allTopic.get()) {
    std::lock_guard<std::mutex> lk(channels_mu_);
    if (!hasSubscriber(ch.listMap)) {
      auto [v, ok] = listMap.Load(Any(ch.id));
      if (ok && v.Obj().get() == &ch) listMap.Remove(Any(ch.id));
    }
  }
  if (OnUnSubChannel) OnUnSubChannel(hookid, ch.SubscribeCount());
  return true;
}

void SubscribeCenter::SubscribeChannel(const std::string& channelid, const Any& subscribeid, SubscribeCallBack cb) {
  SubscribeChannelPtr ch;
  {
    std::lock_guard<std::mutex> lk(channels_mu_);
    ch = getOrMakeChannel(channelid);
    ch->listMap.Store(subscribeid, Any(std::make_shared<subscriberEntry>(std::move(cb))));
    ch->changed();
  }
  if (OnSubChannel) OnSubChannel(channelid, ch->SubscribeCount());
}

void SubscribeCenter::SubscribeAllChannel(const Any& subscribeid, SubscribeCallBack cb) {
  allTopic->listMap.Store(subscribeid, Any(std::make_shared<subscriberEntry>(std::move(cb))));
  allTopic->changed();
  if (OnSubChannel) OnSubChannel("*", allTopic->SubscribeCount());
}

bool SubscribeCenter::UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) {
  SubscribeChannelPtr ch = GetChannel(channelid);
  return ch && unsubscribe(*ch, channelid, subscribeid);
}

int64_t SubscribeCenter::UnsubscribeChannelV0(const std::string& channelid, const Any& subscribeid) {
  SubscribeChannelPtr ch = GetChannel(channelid);
  if (!ch) return -1;
  unsubscribe(*ch, channelid, subscribeid);
  return ch->SubscribeCount();
}

bool SubscribeCenter::UnSubscribeAllChannel(const Any& subscribeid) { return unsubscribe(*allTopic, "*", subscribeid); }

int64_t SubscribeCenter::ChannelSubscribeCount(const std::string& channelid) {
  SubscribeChannelPtr ch = GetChannel(channelid);
  return ch ? ch->SubscribeCount() : 0;
}

// ---- Publishing ------------------------------------------------------------------

int64_t SubscribeCenter::DispatchData(const std::string& channelid, const Any& sender, const Any& data,
                                      const Any& tag) {
  Monitor_Push->Delta(1);
  int64_t n = 0;
  // An all-topics channel without subscribers has nothing to deliver, and in
  // mode 0 its busy flag would refuse publishers of unrelated channels.
  if (hasSubscriber(allTopic->listMap)) n = dispatchChannel(*allTopic, channelid, sender, data, tag);
  if (SubscribeChannelPtr ch = GetChannel(channelid)) n += dispatchChannel(*ch, channelid, sender, data, tag);
  return n;
}

int64_t SubscribeCenter::dispatchChannel(subscribeChannel& ch, const std::string& channelid, const Any& sender,
                                         const Any& data, const Any& tag) {
  if (DispMode.load() == 1) return walkChannel(ch, channelid, sender, data, tag);
  int32_t idle = 0;
  if (!ch.dispflag.compare_exchange_strong(idle, 1)) {
    const Time began = ch.lastdisp_t.Load();
    if (!began.IsZero() && Since(began) > kBlockedWarnAfter)
      WriteStderr(
          Sprintf("[%s][警告]通道[%s]逻辑执行堵塞, lastdispinfo:%s\r\n", utils::NowString(), ch.id, ch.lastdispstr()));
    return -1;
  }
  AtExit clear{[&ch] { ch.dispflag.store(0); }};
  return walkChannel(ch, channelid, sender, data, tag);
}

int64_t SubscribeCenter::walkChannel(subscribeChannel& ch, const std::string& channelid, const Any& sender,
                                     const Any& data, const Any& tag) {
  ch.noteDispatch(data);
  bool stop = false;
  int64_t n = 0;
  const auto list = ch.subscribers();
  for (const auto& s : list->all) {
    if (deliver(ch, s.entry->cb, sender, channelid, s.id, data, tag, stop)) ++n;
    if (stop) break;
  }
  return n;
}

bool SubscribeCenter::deliver(subscribeChannel& ch, const SubscribeCallBack& cb, const Any& sender,
                              const std::string& channelid, const Any& subscribeid, const Any& data, const Any& tag,
                              bool& stop) {
  if (!asynExec.load()) {
    Monitor_Exec->Delta(1);
    if (OnFilter && !OnFilter(sender, channelid, subscribeid, data, tag, stop)) return false;
    return cb && cb(sender, channelid, subscribeid, data, tag, stop);
  }

  auto rec = std::make_shared<async_rec>();
  rec->cb = cb;
  rec->sender = sender;
  rec->channelid = channelid;
  rec->subscribeid = subscribeid;
  rec->data = data;
  rec->tag = tag;
  rec->channel = std::static_pointer_cast<subscribeChannel>(ch.shared_from_this());
  ObjectRef me = weak_from_this().lock();
  if (!me) Panic(Any("SubscribeCenter: asynchronous delivery needs a centre made by NewSubscribeCenter"));
  rec->center = std::static_pointer_cast<SubscribeCenter>(me);

  MultiGroupTaskPtr engine = task.load();
  const Error err = engine->PostTaskArgs(subscribeid, &SubscribeCenter::onMultiTaskCb, AnyList{Any(rec)});
  if (!err) {
    ch.pushMonitor->Delta(1);
    return true;
  }
  ch.fail_cnt.fetch_add(1);
  // The engine keeps the refused task for its reports; it must not keep the
  // centre (whose engine that may be), the callback or the data alive.
  rec->release();
  if (OnPushFail) {
    OnPushFail(sender, channelid, subscribeid, data, tag);
    return false;
  }
  std::string text =
      Sprintf("[%s][%s]压入订阅者[%s](channelid:%s, data:%v), 处理任务队列时异常:%s\n", utils::NowString(), Id,
              utils::TrimUtf8Str(ToText(subscribeid), 80), channelid, dataText(data), err.Text());
  ch.TaskPushFailMsg.Store(text);
  LastWarn_TaskPush.Store(std::move(text));
  return false;
}

void SubscribeCenter::onMultiTaskCb(MultiGroupTaskRec& task_rec) {
  if (task_rec.Args.empty()) return;
  auto rec = task_rec.Args.front().ObjAs<async_rec>();
  if (!rec || !rec->center || !rec->channel) return;
  bool stop = false;
  rec->channel->popMonitor->Delta(1);
  SubscribeCenter& c = *rec->center;
  c.Monitor_Exec->Delta(1);
  if (c.OnFilter && !c.OnFilter(rec->sender, rec->channelid, rec->subscribeid, rec->data, rec->tag, stop)) return;
  if (rec->cb) rec->cb(rec->sender, rec->channelid, rec->subscribeid, rec->data, rec->tag, stop);
}

// ---- Process-wide centre -----------------------------------------------------------

namespace {

const SubscribeCenterPtr* makeDefaultSubscribeCenter() {
  try {
    return new SubscribeCenterPtr(NewSubscribeCenter());  // never destroyed
  } catch (...) {
    return nullptr;
  }
}

const SubscribeCenterPtr* defaultSubscribeCenterSlot() {
  static const SubscribeCenterPtr* const slot = makeDefaultSubscribeCenter();
  return slot;
}

}  // namespace

bool CheckDefaultSubscribeCenter() { return defaultSubscribeCenterSlot() != nullptr; }

const SubscribeCenterPtr& DefaultSubscribeCenter() {
  const SubscribeCenterPtr* slot = defaultSubscribeCenterSlot();
  if (!slot) Panic(Any("DefaultSubscribeCenter创建失败!!!"));
  return *slot;
}

}  // namespace ephgate::tasks
