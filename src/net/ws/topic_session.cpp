#include "net/ws/topic_session.h"

#include <algorithm>

#include "base/format.h"
#include "logging/ilogger.h"
#include "net/ws/topics.h"
#include "utils/log_text.h"

namespace ephgate::net {

namespace {

// The frame a task got last, for the deliveries of one publish that run one
// after another on the publisher's task: found again without the cache's
// locks. It holds the frame, not the object; the object is told by its
// control block, which the weak reference keeps from being reused.
struct lastFrame {
  uint64_t cache = 0;
  std::weak_ptr<Object> key;
  WsPayload frame;
};
thread_local lastFrame t_lastFrame;

std::atomic<uint64_t> g_frameCaches{0};

}  // namespace

WsFrameCache::WsFrameCache() : id_(g_frameCaches.fetch_add(1) + 1) {}

void WsFrameCache::ForgetTaskFrame() { t_lastFrame = lastFrame(); }

WsPayload WsFrameCache::Get(const Any& data, const std::function<Bytes()>& make) {
  if (data.kind() != Kind::Object || !data.Obj()) {
    made_.fetch_add(1);
    return std::make_shared<const Bytes>(make());
  }
  const ObjectRef& obj = data.Obj();
  lastFrame& last = t_lastFrame;
  if (last.cache == id_ && !last.key.owner_before(obj) && !obj.owner_before(last.key)) {
    if (last.frame) return last.frame;
  }
  WsPayload f = getShared(obj, make);
  last.cache = id_;
  last.key = obj;
  last.frame = f;
  return f;
}

WsPayload WsFrameCache::getShared(const ObjectRef& obj, const std::function<Bytes()>& make) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = m_.find(obj.get());
    if (it == m_.end() || it->second.key.lock() != obj) {
      if (m_.size() >= sweep_at_) {
        std::erase_if(m_, [](const auto& kv) {
          if (kv.second.key.expired()) return true;
          // A frame being made is kept.
          std::unique_lock<std::mutex> l(kv.second.s->mu, std::try_to_lock);
          return l.owns_lock() && kv.second.s->frame.expired();
        });
        sweep_at_ = std::max<size_t>(64, 2 * m_.size());
      }
      it = m_.insert_or_assign(obj.get(), entry{obj, std::make_shared<slot>()}).first;
    }
    s = it->second.s;
  }
  std::lock_guard<std::mutex> lk(s->mu);
  if (WsPayload f = s->frame.lock()) return f;
  made_.fetch_add(1);
  auto f = std::make_shared<const Bytes>(make());
  s->frame = f;
  return f;
}

WsTopicSession::WsTopicSession(WsConnPtr conn, std::string addr, tasks::SubscribeCenterPtr centre, bool logTopics)
    : remoteAddr(std::move(addr)), centre_(std::move(centre)), logTopics_(logTopics), conn_(std::move(conn)) {}

Any WsTopicSession::selfAny() { return Any(std::static_pointer_cast<Object>(shared_from_this())); }

bool WsTopicSession::Ended() const { return !conn_ || ended_.load(std::memory_order_acquire); }

Error WsTopicSession::post(WsPayload payload) {
  if (Ended()) return ErrWsNotConnected();
  return conn_->Post(WsTextMessage, std::move(payload));
}

WsPayload WsTopicSession::FrameOf(const Any& v, WsFrameCache* cache) {
  if (const std::string* s = v.TryStr()) return std::make_shared<const Bytes>(s->begin(), s->end());
  if (const Bytes* b = v.TryBytes()) return std::make_shared<const Bytes>(*b);
  value::SuperValue sv = value::SuperValue::FromAny(v);
  if (!sv) return nullptr;
  if (!cache) return std::make_shared<const Bytes>(sv.AsJSONBytes(false));
  return cache->Get(v, [&sv] { return sv.AsJSONBytes(false); });
}

Error WsTopicSession::SendV(const Any& v) {
  WsPayload frame = FrameOf(v);
  if (!frame) return Error::New(Sprintf("未知的发送数据:%v", v));
  return send(std::move(frame));
}

Error WsTopicSession::SendKVS(const AnyList& kv) {
  if (kv.empty()) return Error::New("没有需要发送的数据");
  if (kv.size() == 1) return SendV(kv[0]);
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyValues(kv);
  return SendV(obj.AsAny());
}

std::pair<std::vector<std::string>, Error> WsTopicSession::commandNames(const std::string& topics, bool subscribe) {
  return TopicCommandNames(topics, subscribe, size_t(channelMap.Count()), topicsMax(),
                           [this](const std::string& n) { return channelMap.Contain(Any(n)); });
}

std::pair<int64_t, Error> WsTopicSession::SubscribleChannel(const std::string& topics) {
  const tasks::SubscribeCenterPtr ex = centre();
  if (!ex) return {0, {}};
  auto [names, refused] = commandNames(topics, true);
  if (refused) return {0, refused};
  const Any me = selfAny();
  const std::weak_ptr<WsTopicSession> weak = std::static_pointer_cast<WsTopicSession>(shared_from_this());
  int64_t n = 0;
  for (const std::string& name : names) {
    // A command that comes after the end subscribes nothing.
    if (Ended()) break;
    if (channelMap.Contain(Any(name))) continue;
    if (logTopics_) logging::DefaultILogger()->DebugTypef("", "[订阅]通道:[%s], %s", utils::LogText(name), remoteAddr);
    ex->SubscribeChannel(
        name, me,
        [weak](const Any& sender, const std::string& ch, const Any& id, const Any& data, const Any& tag, bool& stop) {
          auto c = weak.lock();
          return c ? c->deliver(sender, ch, id, data, tag, stop) : true;
        });
    channelMap.Set(Any(name), Any(true));
    if (Ended()) {
      // The connection ended meanwhile and its clean-up may have missed this one.
      ex->UnsubscribeChannel(name, me);
      channelMap.Remove(Any(name));
      break;
    }
    n++;
  }
  return {n, {}};
}

std::pair<int64_t, Error> WsTopicSession::UnsubscribleChannel(const std::string& topics) {
  auto [names, refused] = commandNames(topics, false);
  if (refused) return {0, refused};
  const tasks::SubscribeCenterPtr ex = centre();
  const Any me = selfAny();
  int64_t n = 0;
  for (const std::string& name : names) {
    if (!channelMap.Contain(Any(name))) continue;
    if (logTopics_)
      logging::DefaultILogger()->DebugTypef("", "[取消订阅]通道:[%s], %s", utils::LogText(name), remoteAddr);
    if (ex) ex->UnsubscribeChannel(name, me);
    channelMap.Remove(Any(name));
    n++;
  }
  return {n, {}};
}

void WsTopicSession::AnswerCommand(const value::SuperValue& msg) {
  const std::string cmd = msg.StringByName("cmd");
  const std::string channels = msg.StringByName("channels");
  if (cmd == "subscribe") {
    const auto [n, refused] = SubscribleChannel(channels);
    if (refused) {
      (void)SendKVS(TopicRefusal(refused));
      return;
    }
    if (msg.Exists("request-attach")) trans_attach_info.store(msg.IntByName("request-attach") == 1);
    (void)SendKVS(AnyList{Any("code"), Any(0), Any("channels"), Any(channels), Any("n"), Any::Int64(n),
                          Any("client-addr"), Any(remoteAddr)});
  } else if (cmd == "unsubscribe") {
    const auto [n, refused] = UnsubscribleChannel(channels);
    if (refused) {
      (void)SendKVS(TopicRefusal(refused));
      return;
    }
    (void)SendKVS(AnyList{Any("code"), Any(0), Any("channels"), Any(channels), Any("n"), Any::Int64(n)});
  }
}

void WsTopicSession::onClose() {
  // Ended first, so that deliveries and late commands see it.
  ended_.store(true, std::memory_order_release);
  const tasks::SubscribeCenterPtr ex = centre();
  const Any me = selfAny();
  AnyList names;
  channelMap.Range([&](const Any& k, const Any&) {
    names.push_back(k);
    return true;
  });
  for (const Any& k : names) {
    if (const std::string* name = k.TryStr(); name && ex) ex->UnsubscribeChannel(*name, me);
    channelMap.Remove(k);
  }
  if (logTopics_) logging::DefaultILogger()->DebugTypef("", "[断线][%s]", remoteAddr);
}

}  // namespace ephgate::net
