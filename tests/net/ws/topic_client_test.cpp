// The topic client against scripted python3-websockets servers on 127.0.0.1.
#include "net/ws/topic_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "gnss/capture_logger.h"
#include "net/ws/peer.h"
#include "tasks/poll_until.h"
#include "utils/panic_capture.h"
#include "utils/text.h"

namespace ephgate::net {
namespace {

using testutil::PollUntil;
using wstest::PyPeer;

// The text a "MSG " line of the peer carries (it prints the JSON string).
std::string msgText(const std::string& jsonString) {
  auto [sv, err] = value::NewSVFromBuf(jsonString);
  return err ? "<bad line>" : sv.String();
}

class TopicClient {
 public:
  TopicClient(int port, const std::function<void(WsHttpClt&)>& setup = nullptr) {
    url = "ws://127.0.0.1:" + std::to_string(port) + "/topics";
    c = NewWsHttpClt(url, "");
    c->ws->Options.reconnect_pause = 30 * Second;
    if (setup) setup(*c);
  }
  void Run() {
    th_ = std::thread([c = c] { c->Start(); });
  }
  ~TopicClient() {
    c->Stop();
    if (th_.joinable()) th_.join();
  }
  std::string url;
  std::shared_ptr<WsHttpClt> c;

 private:
  std::thread th_;
};

// The peer's received texts, in order.
std::vector<std::string> received(PyPeer& p) {
  std::vector<std::string> out;
  for (const auto& l : p.LinesWith("MSG ")) out.push_back(msgText(l));
  return out;
}

bool waitCount(PyPeer& p, size_t n) {
  return PollUntil([&] { return received(p).size() >= n; });
}

TEST(ConcurrencyWsHttpClt, SubscribeOnConnectSortedAndPerTopicAfter) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"script", "[]"}), 0);
  gnsstest::ScopedCapture cap;
  std::atomic<int> connectedCalls{0};
  TopicClient tc(srv.Port(), [&](WsHttpClt& c) {
    c.SubScribleTopic("zeta, alpha ,,mid");
    c.ConfigOnRecvTopic([](WsHttpClt&, const std::string&, const Any&) {});  // replies are read only with a hook
    c.OnConnectedFunc = [&](WsHttpClt&) { connectedCalls++; };
  });
  tc.Run();
  ASSERT_TRUE(waitCount(srv, 1));
  ASSERT_TRUE(PollUntil([&] { return tc.c->IsConnected(); }));
  EXPECT_EQ(received(srv)[0], R"({"__topic":"/cmd","cmd":"subscribe","channels":"alpha,mid,zeta","request-attach":0})");
  EXPECT_EQ(connectedCalls.load(), 1);
  tc.c->SubScribleTopic(" new1 , ,new2 ");
  tc.c->SubScribleTopic("new1,alpha");  // nothing new
  ASSERT_TRUE(waitCount(srv, 3));
  EXPECT_FALSE(tc.c->UnsubScribleTopic(" mid ,zeta"));
  ASSERT_TRUE(waitCount(srv, 4));
  const auto got = received(srv);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], R"({"__topic":"/cmd","cmd":"subscribe","channels":"new1","request-attach":0})");
  EXPECT_EQ(got[2], R"({"__topic":"/cmd","cmd":"subscribe","channels":"new2","request-attach":0})");
  EXPECT_EQ(got[3], R"({"__topic":"/cmd","cmd":"unsubscribe","channels":" mid ,zeta"})");
  std::string topics = tc.c->GetSubscribleTopics();
  for (const char* t : {"alpha,", "new1,", "new2,"}) EXPECT_NE(topics.find(t), std::string::npos) << topics;
  EXPECT_EQ(topics.size(), std::string("alpha,new1,new2,").size());
  // The server's replies are logged as successful subscriptions.
  ASSERT_TRUE(PollUntil([&] {
    for (const auto& r : cap.Records())
      if (r.text == Sprintf("[%d]订阅通过成功: mid ,zeta", tc.c->objectDNA)) return true;
    return false;
  }));
  bool infoLine = false;
  for (const auto& r : cap.Records()) {
    if (r.text == Sprintf("[%d]连接服务器(%s)成功, 发送订阅请求:alpha,mid,zeta", tc.c->objectDNA, tc.url))
      infoLine = true;
  }
  EXPECT_TRUE(infoLine);
}

TEST(ConcurrencyWsHttpClt, NoTopicsNoCommandAndAttachFlag) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"script", "[]"}), 0);
  std::atomic<int> connectedCalls{0};
  TopicClient tc(srv.Port(), [&](WsHttpClt& c) {
    c.RequestAttachInfoFlag = -1;
    c.OnConnectedFunc = [&](WsHttpClt& cc) {
      connectedCalls++;
      // Added while the connect is under way: subscribed on this connection.
      cc.SubScribleTopic("late");
    };
  });
  tc.Run();
  ASSERT_TRUE(waitCount(srv, 1));
  EXPECT_EQ(connectedCalls.load(), 1);
  EXPECT_EQ(received(srv)[0], R"({"__topic":"/cmd","cmd":"subscribe","channels":"late"})");
}

TEST(ConcurrencyWsHttpClt, UnconnectedOnlyRecords) {
  auto c = NewWsHttpClt("ws://127.0.0.1:9/x", "");
  EXPECT_EQ(c->ws->GetOriginUrl(), "http://127.0.0.1:9");
  EXPECT_EQ(c->objectDNA, c->ws->objDNA + 1);
  c->SubScribleTopic("a,b");
  EXPECT_FALSE(c->UnsubScribleTopic("a"));
  EXPECT_EQ(c->GetSubscribleTopics(), "b,");
  EXPECT_EQ(c->PublishMessage("t", "x").Text(), "尚未建立连接...");
  EXPECT_FALSE(c->PublishMessage("t", ""));  // nothing to send, no error
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->GetConnNum(), 0);
}

TEST(ConcurrencyWsHttpClt, PublishingForms) {
  SKIP_WITHOUT_WS_PEERS();
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"script", "[]"}), 0);
  TopicClient tc(srv.Port());
  tc.Run();
  ASSERT_TRUE(PollUntil([&] { return tc.c->IsConnected(); }));
  const struct {
    Any msg;
    const char* frame;  // null: checked by parsing below
  } cases[] = {
      {Any(""), nullptr},  // sends nothing
      {Any("{}"), R"({"__topic":"t\"q","__msg":"{}"})"},
      {Any("{  }"), R"({"__topic":"t\"q"})"},
      {Any(R"({"a":1})"), R"({"__topic":"t\"q", "a":1})"},
      {Any(R"({"x":"has __topic inside"})"), R"({"x":"has __topic inside"})"},
      {Any("plain 中"), R"({"__topic":"t\"q","__msg":"plain \u4E2D"})"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_FALSE(tc.c->PublishMessage("t\"q", c.msg));
    if (c.frame) want.push_back(c.frame);
  }
  value::SuperValue sv = value::NewSVObject();
  sv.SetKeyInt("k", 1);
  ASSERT_FALSE(tc.c->PublishMessage("sv", sv));
  EXPECT_EQ(sv.StringByName("__topic"), "sv");  // the caller's value changes
  ASSERT_FALSE(tc.c->PublishMessage("num", Any::Int64(42)));
  ASSERT_TRUE(waitCount(srv, want.size() + 2));
  const auto got = received(srv);
  ASSERT_EQ(got.size(), want.size() + 2);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  auto [a, e1] = value::NewSVFromBuf(got[want.size()]);
  ASSERT_FALSE(e1);
  EXPECT_EQ(a.IntByName("k"), 1);
  EXPECT_EQ(a.StringByName("__topic"), "sv");
  EXPECT_NE(got[want.size()].find("\r\n"), std::string::npos);  // indented
  auto [b, e2] = value::NewSVFromBuf(got[want.size() + 1]);
  ASSERT_FALSE(e2);
  EXPECT_EQ(b.StringByName("__topic"), "num");
  EXPECT_EQ(b.IntByName("__msg"), 42);
}

TEST(ConcurrencyWsHttpClt, ReceivedFrames) {
  SKIP_WITHOUT_WS_PEERS();
  const std::string script = R"([
    "{\"__topic\":\"a\",\"__msg\":\"hello\"}",
    "{\"__topic\":\"a\",\"__msg\":null,\"k\":2}",
    "{\"__topic\":\"a\",\"__msg\":{\"z\":1}}",
    "{\"__topic\":\"a\",\"__msg\":5}",
    {"bin": "{\"__topic\":\"a\",\"__msg\":\"binary\"}"},
    "no json",
    "{\"code\":0,\"channels\":\"a\"}",
    "{\"code\":1,\"channels\":\"a\"}",
    "{\"k\":1}",
    "{\"__topic\":\"end\",\"__msg\":true}"
  ])";
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"script", script}), 0);
  gnsstest::ScopedCapture cap;
  std::mutex mu;
  std::vector<std::pair<std::string, Any>> got;
  TopicClient tc(srv.Port(), [&](WsHttpClt& c) {
    c.ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, const Any& m) {
      std::lock_guard<std::mutex> lk(mu);
      got.emplace_back(topic, m);
      if (topic == "a" && value::SuperValue::FromAny(m)) {
        // The object comes without its topic.
        EXPECT_FALSE(value::SuperValue::FromAny(m).Exists("__topic"));
      }
    });
  });
  tc.Run();
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !got.empty() && got.back().first == "end";
  }));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].second, Any("hello"));
  value::SuperValue obj = value::SuperValue::FromAny(got[1].second);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj.IntByName("k"), 2);
  EXPECT_EQ(got[2].second, Any(R"({"z":1})"));
  EXPECT_EQ(got[3].second, Any::Int64(5));
  EXPECT_EQ(got[4].second, Any(true));
  std::vector<std::string> warns, infos;
  for (const auto& r : cap.Records()) {
    if (r.level == logging::LevelWarn) warns.push_back(r.text);
    if (r.level == logging::LevelInfo) infos.push_back(r.text);
  }
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_TRUE(warns[0].starts_with("非法的数据:6E 6F 20 6A 73 6F 6E , 解析异常:")) << warns[0];
  EXPECT_TRUE(warns[1].starts_with("非法的数据:7B 22 63 ")) << warns[1];
  EXPECT_TRUE(warns[1].ends_with(", 未指定TOPIC"));
  EXPECT_TRUE(warns[2].ends_with(", 未指定TOPIC"));
  EXPECT_EQ(std::count(infos.begin(), infos.end(), Sprintf("[%d]订阅通过成功:a", tc.c->objectDNA)), 1);
}

// A peer does not decide the size of a log line: a 16 MiB frame that is not
// JSON shows as its first 127 bytes in hexadecimal and its length.
TEST(ConcurrencyWsHttpClt, HugeJunkFrameGivesABoundedLine) {
  SKIP_WITHOUT_WS_PEERS();
  constexpr size_t kSize = 16 << 20;
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"big", std::to_string(kSize)}), 0);
  gnsstest::ScopedCapture cap;
  TopicClient tc(srv.Port(),
                 [](WsHttpClt& c) { c.ConfigOnRecvTopic([](WsHttpClt&, const std::string&, const Any&) {}); });
  tc.Run();
  std::vector<std::string> warns;
  ASSERT_TRUE(PollUntil(
      [&] {
        warns.clear();
        for (const auto& r : cap.Records())
          if (r.level == logging::LevelWarn && r.text.starts_with("非法的数据:")) warns.push_back(r.text);
        return !warns.empty();
      },
      60000));
  ASSERT_EQ(warns.size(), 1u);
  std::string shown;
  for (int i = 0; i < 127; i++) shown += "78 ";
  EXPECT_TRUE(warns[0].starts_with("非法的数据:" + shown + "...(16777216 bytes), 解析异常:"))
      << warns[0].substr(0, 600);
  EXPECT_LT(warns[0].size(), 1024u);
}

TEST(ConcurrencyWsHttpClt, PanicInTheHookKeepsTheLoop) {
  SKIP_WITHOUT_WS_PEERS();
  const std::string script = R"(["{\"__topic\":\"boom\",\"__msg\":1}", "{\"__topic\":\"ok\",\"__msg\":2}"])";
  PyPeer srv;
  ASSERT_GT(srv.StartServer(wstest::kServerScript, {"script", script}), 0);
  std::atomic<int> ok{0};
  utils::SetPanicHook([](const Any&, const AnyList&) { return true; });  // no dump file
  TopicClient tc(srv.Port(), [&](WsHttpClt& c) {
    c.ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, const Any&) {
      if (topic == "boom") Panic(Any("hook failed"));
      ok++;
    });
  });
  tc.Run();
  EXPECT_TRUE(PollUntil([&] { return ok.load() == 1; }));
  EXPECT_EQ(tc.c->GetConnNum(), 1);
  utils::SetPanicHook(nullptr);
}

}  // namespace
}  // namespace ephgate::net
