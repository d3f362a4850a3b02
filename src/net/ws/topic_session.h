#pragma once
// WsTopicSession: what a connection of a topic server (the protocol of
// net/ws/topic_client.h) is, whichever server accepted it: its topics, held as
// subscriptions of the server's publish/subscribe centre, the subscribe and
// unsubscribe commands with their answers, text frames queued on the
// connection's own writer, and its end. WsHttpService's WsSvrConn and the
// "net.ws.service" plugin's connection add what differs: how a delivery is
// written and what a failed write leaves behind.
//
// Commands, sends and deliveries may come from any task; after onClose no
// topic stays subscribed and every write fails with ErrWsNotConnected.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "net/ws/conn.h"
#include "net/ws/handler.h"
#include "tasks/subscribe_center.h"
#include "utils/gsync_map_group.h"
#include "value/super/super_value.h"

namespace ephgate::net {

// The frames of published messages, each serialised once for all its
// deliveries. The deliveries of one publish carry the same data object: it
// keys the bytes while both the object and the bytes (held by the queues of
// the frames not yet written) live; nothing else is kept. The deliveries of
// one publish run at the same time: the first makes the frame while the
// others wait for it, so a large message is not serialised once each.
// Deliveries that follow one another on one task (a publisher handing its
// message to every subscriber) find the frame again without a lock: the task
// holds the frame of its last message (one count for all its deliveries,
// which may write it at once and keep nothing) until its next message or
// ForgetTaskFrame, which the servers call after each publish.
// Being keyed by the object's identity, it asks one thing of publishers: an
// object once published is not changed and published again while a frame
// of it may still be queued, or the new deliveries get the old bytes.
class WsFrameCache {
 public:
  // The frame of data made by make, shared with the other deliveries of the
  // same published object.
  WsPayload Get(const Any& data, const std::function<Bytes()>& make);
  // The frames made so far.
  uint64_t Made() const { return made_.load(); }
  // The calling task lets go of the frame of its last message.
  static void ForgetTaskFrame();

 private:
  WsPayload getShared(const ObjectRef& obj, const std::function<Bytes()>& make);

  struct slot {
    std::mutex mu;  // held while the frame is made
    std::weak_ptr<const Bytes> frame;
  };
  struct entry {
    std::weak_ptr<Object> key;
    std::shared_ptr<slot> s;
  };
  std::mutex mu_;  // guards m_ and sweep_at_
  std::unordered_map<const Object*, entry> m_;
  size_t sweep_at_ = 64;
  std::atomic<uint64_t> made_{0};
  // Tells this cache from one made later at the same address.
  const uint64_t id_;

 public:
  WsFrameCache();
};

class WsTopicSession : public Object {
 public:
  // logTopics: each topic subscribed or removed, and the end, get a debug line.
  WsTopicSession(WsConnPtr conn, std::string remoteAddr, tasks::SubscribeCenterPtr centre, bool logTopics);

  const std::string remoteAddr;
  // The topics subscribed (topic -> true). Not the connection itself: a value
  // removed while another thread reads a map may be kept until the map's
  // next write, and a map holding its own owner would then keep it for good.
  utils::GSyncMapGroup channelMap;
  // Set by "request-attach" of subscribe commands.
  std::atomic<bool> trans_attach_info{false};

  // The number of topics of the comma-separated list newly subscribed or
  // removed; nothing and the error answer's text for a command past the
  // topic bound.
  std::pair<int64_t, Error> SubscribleChannel(const std::string& topics);
  std::pair<int64_t, Error> UnsubscribleChannel(const std::string& topics);
  // One text frame of a text, a SuperValue (indented JSON) or a byte list;
  // "未知的发送数据:%v" for any other kind.
  Error SendV(const Any& v);
  // Nothing: "没有需要发送的数据"; one value: SendV; pairs: an object of them.
  Error SendKVS(const AnyList& kv);
  // Answers a "/cmd" message: "subscribe" and "unsubscribe" with "code" 0,
  // "channels", "n" (and "client-addr" for subscribe), or the refusal of a
  // command past the topic bound; other commands get nothing.
  void AnswerCommand(const value::SuperValue& msg);
  // Ends the connection's subscriptions; later writes fail.
  void onClose();
  bool Ended() const;

  std::string String() const override { return remoteAddr; }

  // The frame of a text (its bytes), a byte list (itself) or a SuperValue
  // (indented JSON, shared through the cache when one is given); null for
  // any other kind.
  static WsPayload FrameOf(const Any& v, WsFrameCache* cache = nullptr);

 protected:
  // The topics one connection may hold and one command may name.
  virtual size_t topicsMax() const = 0;
  // One delivery of a subscribed topic (the subscriber callback).
  virtual bool deliver(const Any& sender, const std::string& topic, const Any& subscribeid, const Any& data,
                       const Any& tag, bool& stop) = 0;
  // Writes one frame; SendV's last step. Plain: queued on the connection.
  virtual Error send(WsPayload payload) { return post(std::move(payload)); }
  // Queues a text frame on the connection's writer.
  Error post(WsPayload payload);
  // Null once the server's centre is gone.
  tasks::SubscribeCenterPtr centre() const { return centre_.lock(); }
  Any selfAny();

 private:
  std::pair<std::vector<std::string>, Error> commandNames(const std::string& topics, bool subscribe);

  // Weak: the centre holds this connection as the subscriber id of its topics.
  const std::weak_ptr<tasks::SubscribeCenter> centre_;
  const bool logTopics_;
  // Kept until the session goes; no write reaches it after onClose.
  const WsConnPtr conn_;
  std::atomic<bool> ended_{false};
};

}  // namespace ephgate::net
