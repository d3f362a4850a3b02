// The pieces of a topic connection that need no peer: the frame of each kind
// of data, and one serialisation per published message however many
// deliveries ask for it at once.
#include "net/ws/topic_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ephgate::net {
namespace {

std::string textOf(const WsPayload& p) { return p ? std::string(p->begin(), p->end()) : std::string("<none>"); }

TEST(WsTopicSessionFrame, EachKindOfData) {
  const value::SuperValue obj = value::NewSVFromBuf(R"({"a":1})").first;
  struct Case {
    const char* name;
    Any data;
    std::string frame;
  };
  const Case cases[] = {
      {"text", Any(std::string("plain")), "plain"},
      {"bytes", Any(Bytes{'b', 0, 'c'}), std::string("b\0c", 3)},
      {"object as indented JSON", obj.AsAny(), obj.AsJSONString(false)},
      {"other kind", Any::Int64(7), "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(WsTopicSession::FrameOf(c.data)), c.frame) << c.name;
}

TEST(ConcurrencyWsFrameCache, DeliveriesOfOnePublishSerialiseItOnce) {
  WsFrameCache cache;
  const value::SuperValue msg = value::NewSVFromBuf(R"({"__topic":"t","b":"x"})").first;
  const Any data = msg.AsAny();
  constexpr int kDeliveries = 16;
  std::atomic<int> made{0};
  std::vector<WsPayload> got(kDeliveries);
  std::vector<std::thread> ts;
  for (int i = 0; i < kDeliveries; ++i) {
    ts.emplace_back([&, i] {
      got[size_t(i)] = cache.Get(data, [&] {
        made.fetch_add(1);
        // Long enough that the other deliveries arrive while it is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return msg.AsJSONBytes(false);
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(cache.Made(), 1u);
  for (const auto& f : got) EXPECT_EQ(f.get(), got[0].get());
  EXPECT_EQ(textOf(got[0]), msg.AsJSONString(false));

  // Once no queue holds the frame it is made again; another object gets its own.
  got.clear();
  (void)cache.Get(data, [&] {
    made.fetch_add(1);
    return Bytes{'1'};
  });
  EXPECT_EQ(made.load(), 2);
  const value::SuperValue other = value::NewSVFromBuf(R"({"b":2})").first;
  EXPECT_EQ(textOf(cache.Get(other.AsAny(), [] { return Bytes{'2'}; })), "2");
}

}  // namespace
}  // namespace ephgate::net
