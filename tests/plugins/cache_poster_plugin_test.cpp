#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http/response_recorder.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_lists.h"
#include "plugins/cache_poster_plugin.h"
#include "plugins/http_plugins_util.h"
#include "plugins/net_plugin_types.h"

using namespace ephgate;
using namespace ephgate::plugins;
using namespace pluginstest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The "k" of every record of a posted package.
std::vector<int64_t> Ks(const ScriptedPeer::Seen& s) {
  std::vector<int64_t> out;
  JSON(s.body).ValueByName("list").Range([&](const std::string&, const value::SuperValue& r) {
    out.push_back(r.IntByName("k", -1));
    return true;
  });
  return out;
}

class CachePoster : public ::testing::Test {
 protected:
  void SetUp() override { StartNetPlugins(); }
  std::shared_ptr<PlgCacheHttpClt> Make(const std::string& id, const std::string& conf) {
    EXPECT_EQ(Apply(R"({"id":")" + id + R"(","type":"net.http.cache.clt","conf":)" + conf + "}"), 0);
    return std::dynamic_pointer_cast<PlgCacheHttpClt>(plugin::FindPluginByID(id));
  }
  std::string UrlConf(const std::string& path) { return R"({"url":")" + peer.Url(path) + R"("})"; }
  void Release(const std::string& id) { Apply(R"({"id":")" + id + R"(","type":"NONE"})"); }
  static void Send(PlgCacheHttpClt& p, int k) { ASSERT_FALSE(p.SendKVs("t", AnyList{Any("k"), Any(int64_t(k))})); }

  ScriptedPeer peer;
};

TEST_F(CachePoster, ElevenQueuedRecordsGiveTenAndOne) {
  peer.Set("/c", {200, "{}", true});  // the first post waits, so that records queue meanwhile
  auto p = Make("cp-1", UrlConf("/c"));
  ASSERT_NE(p, nullptr);
  Send(*p, 100);
  ASSERT_TRUE(peer.WaitFor([](auto& s) { return s.size() == 1; }));
  for (int k = 0; k < 11; k++) Send(*p, k);
  peer.Set("/c", {200, R"({"code":0})"});
  peer.Unhang();
  ASSERT_TRUE(peer.WaitFor([](auto& s) { return s.size() == 3; }));
  auto seen = peer.Requests();
  EXPECT_EQ(Ks(seen[0]), std::vector<int64_t>{100});
  EXPECT_EQ(Ks(seen[1]), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Ks(seen[2]), std::vector<int64_t>{10});
  for (auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.type, "application/json");
    auto v = JSON(s.body);
    EXPECT_GT(v.IntByName("t"), 1700000000);
    EXPECT_EQ(v.ValueByName("list").ValueByIndex(0).StringByName("topic"), "t");
  }
  ASSERT_TRUE(WaitUntil([&] { return p->CachedPackages() == 0; }));
  const std::string status = p->StatusText();
  EXPECT_THAT(status, StartsWith("cache(raw in):0, pushfail:0\r\ncache(pacakge):0, max:5\r\n["));
  EXPECT_THAT(status, HasSubstr("consume:"));
  EXPECT_THAT(status, HasSubstr("url:" + peer.Url("/c") + "\r\n" + std::string(32, '=') + "\r\npost\r\n{"));
  EXPECT_THAT(status, HasSubstr("response(响应如果出现异常, 则会中断, 而且会进行重试)\r\n{\"code\":0}"));
  Release("cp-1");
}

TEST_F(CachePoster, RefusedPackagesStayAndTheOldestGoes) {
  peer.Set("/k", {503, "busy", true});
  auto p = Make("cp-2", UrlConf("/k"));
  ASSERT_NE(p, nullptr);
  Send(*p, 0);
  ASSERT_TRUE(peer.WaitFor([](auto& s) { return s.size() == 1; }));
  for (int k = 1; k <= 50; k++) Send(*p, k);
  peer.Set("/k", {503, "busy"});
  peer.Unhang();
  // Six packages met a cache of five: the one holding record 0 went.
  ASSERT_TRUE(WaitUntil([&] { return p->Queue()->Count() == 0 && p->CachedPackages() == 5; }));
  auto firstOf = [](const ScriptedPeer::Seen& s, int64_t k) {
    auto ks = Ks(s);
    return !ks.empty() && ks[0] == k;
  };
  // The oldest kept package is posted again at every pass, with a new "t".
  ASSERT_TRUE(peer.WaitFor([&](auto& seen) {
    int n = 0;
    for (auto& s : seen) n += firstOf(s, 1);
    return n >= 3;
  }));
  std::vector<int64_t> ts;
  for (auto& s : peer.Requests())
    if (firstOf(s, 1)) ts.push_back(JSON(s.body).IntByName("t"));
  EXPECT_GT(ts.back(), ts.front());
  const std::string status = p->StatusText();
  EXPECT_THAT(status, HasSubstr("cache(pacakge):5, max:5\r\n"));
  EXPECT_THAT(status, HasSubstr("]响应异常[503]:"));
  EXPECT_THAT(status, HasSubstr("Content-Length:[4]\r\n"));

  // Delivered in order once the target takes them; record 0 never again.
  const size_t before = peer.Requests().size();
  peer.Set("/k", {200, "ok"});
  ASSERT_TRUE(WaitUntil([&] { return p->CachedPackages() == 0; }));
  auto seen = peer.Requests();
  std::vector<int64_t> firsts;
  for (size_t i = before; i < seen.size(); i++) firsts.push_back(Ks(seen[i])[0]);
  EXPECT_EQ(firsts, (std::vector<int64_t>{1, 11, 21, 31, 41}));
  // Record 0 is retried until the sixth package pushes it out, never after.
  size_t firstOne = 0;
  while (firstOne < seen.size() && !firstOf(seen[firstOne], 1)) firstOne++;
  ASSERT_LT(firstOne, seen.size());
  EXPECT_GE(firstOne, 5u);  // record 0 first, then retried while packages 1 to 4 joined the cache
  for (size_t i = 0; i < firstOne; i++) EXPECT_TRUE(firstOf(seen[i], 0)) << i;
  for (size_t i = firstOne; i < seen.size(); i++) EXPECT_FALSE(firstOf(seen[i], 0)) << i;
  Release("cp-2");
}

TEST_F(CachePoster, OtherAnswersCountAsDelivered) {
  struct Case {
    std::string what;
    ScriptedPeer::Reply reply;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"500", {500, "oops"}, false},
      {"code -1", {200, R"({"code":-1,"msg":"no"})"}, true},
      {"not JSON", {200, "<html>"}, false},
      {"404 keeps", {404, "gone"}, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    gnsstest::ScopedCapture cap;
    peer.Set("/d", c.reply);
    auto p = Make("cp-3", UrlConf("/d"));
    const size_t before = peer.Count("/d");
    Send(*p, k++);
    ASSERT_TRUE(WaitUntil([&] { return peer.Count("/d") > before; })) << c.what;
    if (c.what == "404 keeps") {
      ASSERT_TRUE(WaitUntil([&] { return p->StatusText().find("响应异常[404]") != std::string::npos; })) << c.what;
      EXPECT_EQ(p->CachedPackages(), 1) << c.what;
    } else {
      ASSERT_TRUE(WaitUntil([&] { return p->CachedPackages() == 0; })) << c.what;
    }
    bool warned = false;
    for (auto& r : cap.Records()) warned |= r.type == "cp-3" && r.text.rfind("提交数据后,响应异常: {", 0) == 0;
    EXPECT_EQ(warned, c.warned) << c.what;
  }
  Release("cp-3");
}

TEST_F(CachePoster, EmptyUrlDropsAndSendShapes) {
  // Before any configuration nothing is taken.
  PlgCacheHttpClt fresh("cp-fresh");
  EXPECT_EQ(fresh.SendKVs("t", AnyList{Any("k"), Any(1)}).Text(), "插件尚未进行初始化");

  // An entry without "conf": the worker runs with an empty URL.
  ASSERT_EQ(Apply(R"({"id":"cp-4","type":"net.http.cache.clt"})"), 0);
  auto p = std::dynamic_pointer_cast<PlgCacheHttpClt>(plugin::FindPluginByID("cp-4"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Queue()->IdleSleepTime(), Second);
  Send(*p, 7);
  ASSERT_TRUE(WaitUntil([&] { return p->StatusText().find("\"k\":7") != std::string::npos; }));
  EXPECT_EQ(p->CachedPackages(), 0);
  EXPECT_THAT(p->StatusText(), HasSubstr("time:"));
  EXPECT_EQ(peer.Requests().size(), 0u);

  // A pass interval below one second keeps one second.
  ASSERT_EQ(Apply(R"({"id":"cp-4","type":"net.http.cache.clt","conf":{"idle_sleep_interval_secs":0,"maxcache":3}})"),
            0);
  EXPECT_EQ(p->Queue()->IdleSleepTime(), Second);
  EXPECT_EQ(p->Queue()->max_queue_size.load(), 3);
  ASSERT_EQ(Apply(R"({"id":"cp-4","type":"net.http.cache.clt","conf":{"idle_sleep_interval_secs":2}})"), 0);
  EXPECT_EQ(p->Queue()->IdleSleepTime(), 2 * Second);
  Release("cp-4");
  EXPECT_FALSE(p->SendKVs("t", AnyList{Any("k"), Any(1)}));  // released: taken and dropped
}

TEST_F(CachePoster, SendKVsShapes) {
  gnsstest::ScopedCapture cap;
  peer.Set("/s", {200, "{}", true});
  auto p = Make("cp-5", UrlConf("/s"));
  Send(*p, 0);
  ASSERT_TRUE(peer.WaitFor([](auto& s) { return s.size() == 1; }));  // the worker now waits in its post
  auto q = p->Queue();
  auto popped = [&]() -> std::string {
    AnyList args = q->PopTaskArg();
    if (args.empty()) return "<nothing>";
    return value::SuperValue::FromAny(args[0]).AsJSONStringEx(false, false);
  };
  value::SuperValue tree = JSON(R"({"a":1})");
  EXPECT_FALSE(p->SendKVs("t", AnyList{tree.AsAny()}));
  EXPECT_EQ(popped(), R"({"a":1})");
  EXPECT_FALSE(p->SendKVs("top", AnyList{Any("k"), Any(int64_t(5))}));
  EXPECT_EQ(popped(), R"({"topic":"top","k":5})");
  EXPECT_FALSE(p->SendKVs("top", AnyList{Any(int64_t(1)), Any("skipped"), Any("b"), Any("x")}));
  EXPECT_EQ(popped(), R"({"topic":"top","b":"x"})");
  EXPECT_FALSE(p->SendKVs("top", AnyList{}));
  EXPECT_EQ(popped(), R"({"topic":"top"})");
  struct Odd {
    std::string what;
    AnyList values;
  };
  const std::vector<Odd> odd = {
      {"three values", AnyList{Any("a"), Any(1), Any("b")}},
      {"one text", AnyList{Any("a")}},
      {"one byte buffer", AnyList{Any(Bytes{1, 2, 3})}},
  };
  for (const auto& o : odd) {
    EXPECT_EQ(p->SendKVs("top", o.values).Text(), "kv Pairs 长度必须是双数") << o.what;
    EXPECT_EQ(popped(), "<nothing>") << o.what;
  }
  int warnings = 0;
  for (auto& r : cap.Records()) warnings += r.type == "cp-5" && r.text.rfind("kv Pairs 长度必须是双数", 0) == 0;
  EXPECT_EQ(warnings, 1);  // at most one a minute

  // A full queue counts refused pushes.
  ASSERT_EQ(Apply(R"({"id":"cp-5","type":"net.http.cache.clt","conf":{"maxcache":2}})"), 0);
  for (int k = 0; k < 4; k++) Send(*p, k);
  EXPECT_EQ(p->PushFail(), 2u);
  EXPECT_THAT(p->StatusText(), StartsWith("cache(raw in):2, pushfail:2\r\n"));

  // The status hook answers through the record.
  net::ResponseRecorder w;
  auto req = net::NewRequest("GET", "/plug/cp-5/status");
  plugin::PlgHttpRec rec(&w, req.get());
  p->OnHttpStatus(rec);
  EXPECT_THAT(w.Body(), StartsWith("cache(raw in):2, pushfail:2\r\ncache(pacakge):1, max:5\r\n"));
  Release("cp-5");
}

TEST_F(CachePoster, ReleaseWhileThePeerHangs) {
  peer.Set("/h", {200, "{}", true});
  auto p = Make("cp-6", UrlConf("/h"));
  Send(*p, 1);
  ASSERT_TRUE(peer.WaitFor([](auto& s) { return s.size() == 1; }));
  const int64_t start = MonoNanos();
  Release("cp-6");
  const double secs = double(MonoNanos() - start) / 1e9;
  EXPECT_LT(secs, 30.0);  // the post was cancelled, not waited for (the client allows 120 s)
  EXPECT_EQ(p->CachedPackages(), 0);
  EXPECT_EQ(p->Queue()->worker_num.Load(), 0);
  EXPECT_THAT(p->StatusText(), HasSubstr("提交数据出现了异常:"));
}

}  // namespace

namespace {

// Senders on several tasks while the worker posts and the status is read.
class ConcurrencyCachePoster : public CachePoster {};

TEST_F(ConcurrencyCachePoster, EveryRecordArrivesOnce) {
  peer.Set("/m", {200, "{}"});
  auto p = Make("cp-7", UrlConf("/m"));
  ASSERT_NE(p, nullptr);
  constexpr int kTasks = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) Send(*p, t * 1000 + i);
    });
  }
  std::thread status([&] {
    for (int i = 0; i < 50; i++) (void)p->StatusText();
  });
  for (auto& t : ts) t.join();
  status.join();
  auto delivered = [&] {
    size_t n = 0;
    for (auto& s : peer.Requests()) n += Ks(s).size();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return delivered() == size_t(kTasks * kEach) && p->CachedPackages() == 0; }));
  std::set<int64_t> ks;
  for (auto& s : peer.Requests())
    for (int64_t k : Ks(s)) EXPECT_TRUE(ks.insert(k).second) << k;
  EXPECT_EQ(ks.size(), size_t(kTasks * kEach));
  EXPECT_EQ(p->PushFail(), 0u);
  Release("cp-7");
}

}  // namespace
