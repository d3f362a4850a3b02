#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gnss/capture_logger.h"
#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"
#include "plugin/link_fakes.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_fakes.h"
#include "tasks/poll_until.h"
#include "utils/obj_factory.h"

using namespace ephgate;
using namespace ephgate::plugin;
using plugtest::Delivery;
using plugtest::JSON;
using ::testing::HasSubstr;

namespace {

void setupLinkTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugtest::Setup();
    auto reg = [](const std::string& name, auto make) {
      (void)utils::RegisterCreate(name,
                                  [make](const AnyList&) { return std::pair<ObjectRef, Error>(make(), Error()); });
    };
    reg("test.link.dispatch", [] { return std::make_shared<plugtest::DispatchT>(); });
    reg("test.link.kvs", [] { return std::make_shared<plugtest::KVsT>(); });
    reg("test.link.sub", [] { return std::make_shared<plugtest::SubT>(); });
    reg("test.link.sub2", [] { return std::make_shared<plugtest::SubT>(); });
  });
}

template <class T>
std::shared_ptr<T> plug(const std::string& id, const std::string& type) {
  PlgResult r = PlgCheckReloadFromJSON(JSON(Sprintf(R"({"id":"%s","type":"%s"})", id, type)));
  return std::dynamic_pointer_cast<T>(r.result);
}

bool warned(gnsstest::ScopedCapture& cap, const std::string& text) {
  for (auto& r : cap.Records())
    if (r.text == text) return true;
  return false;
}

// What each operation of InnerEx delivers by the target's capabilities.
struct RouteCase {
  std::string op, target, route;  // route "" : nothing arrives
  std::string sender;             // "link", "given", "nil"
  bool warn;
};

TEST(InnerExRoutes, Table) {
  const std::vector<RouteCase> cases = {
      {"OutputBufferTag", "dispatch", "dispatch", "link", false},
      {"OutputBufferTag", "kvs", "kvs", "nil", false},
      {"OutputBufferTag", "both", "dispatch", "link", false},
      {"OutputBufferTag", "centre", "centre", "link", false},
      {"OutputBufferTag", "own", "own", "link", false},
      {"OutputBufferTag", "none", "", "", false},
      {"OutputBufferEx", "dispatch", "dispatch", "given", false},
      {"OutputBufferEx", "centre", "centre", "given", false},
      {"OutputBufferEx", "none", "", "", true},
      {"SendTopicBuffer", "dispatch", "dispatch", "link", false},
      {"SendTopicBuffer", "both", "dispatch", "link", false},
      {"SendTopicBuffer", "centre", "kvs", "nil", false},
      {"SendTopicBuffer", "own", "own", "nil", false},
      {"SendTopicBuffer", "none", "", "", true},
      {"DispatchData", "both", "dispatch", "given", false},
      {"DispatchData", "centre", "kvs", "nil", false},
      {"DispatchData", "own", "own", "given", false},
      {"DispatchData", "none", "", "", true},
      {"SendTopic", "dispatch", "dispatch", "link", false},
      {"SendTopic", "kvs", "kvs", "nil", false},
      {"SendTopic", "own", "own", "link", false},
      {"SendTopic", "none", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " to " + c.target);
    gnsstest::ScopedCapture cap;
    auto link = NewInnerEx();
    ASSERT_TRUE(link->ReloadConf(JSON(R"({"topic":"T"})")).IsNil());
    std::shared_ptr<plugtest::Recorder> rec;
    ObjectRef target;
    if (c.target == "dispatch") {
      auto t = std::make_shared<plugtest::DispatchT>();
      rec = std::shared_ptr<plugtest::Recorder>(t, t.get());
      target = t;
    } else if (c.target == "kvs") {
      auto t = std::make_shared<plugtest::KVsT>();
      rec = std::shared_ptr<plugtest::Recorder>(t, t.get());
      target = t;
    } else if (c.target == "both") {
      auto t = std::make_shared<plugtest::BothT>();
      rec = std::shared_ptr<plugtest::Recorder>(t, static_cast<plugtest::DispatchT*>(t.get()));
      target = t;
    } else if (c.target == "centre") {
      auto t = std::make_shared<plugtest::CentreT>();
      rec = std::shared_ptr<plugtest::Recorder>(t, t.get());
      target = t;
    } else if (c.target == "own") {
      auto centre = tasks::NewSubscribeCenter();
      rec = plugtest::recordCentre(centre);
      target = centre;
    } else {
      target = std::make_shared<plugtest::NoneT>();
    }
    link->SetPlug(target);
    Any given("who");
    Bytes buf{1, 2, 3};
    if (c.op == "OutputBufferTag") link->OutputBufferTag(buf, Any("tg"));
    if (c.op == "OutputBufferEx") link->OutputBufferEx(buf, given, Any("tg"));
    if (c.op == "SendTopicBuffer") link->SendTopicBuffer("", buf);
    if (c.op == "DispatchData") link->DispatchData("", given, Any("d"), Any("tg"));
    if (c.op == "SendTopic") link->SendTopic("T", [](const value::SuperValue& r) { r.SetKeyInt("n", 1); });
    std::vector<Delivery> got = rec ? rec->got() : std::vector<Delivery>{};
    if (c.route.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].route, c.route);
      EXPECT_EQ(got[0].topic, "T");
      EXPECT_EQ(got[0].values, 1u);
      if (c.route != "kvs") {
        Any want = c.sender == "link" ? Any(link) : c.sender == "given" ? given : Any();
        EXPECT_EQ(got[0].sender, plugtest::keep(want));
      }
      if (c.op == "SendTopic") {
        EXPECT_EQ(value::SuperValue::FromAny(got[0].data).IntByName("n"), 1);
      } else if (c.op != "DispatchData") {
        EXPECT_EQ(got[0].data, Any(buf));
      }
    }
    EXPECT_EQ(warned(cap, "插件[]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter"), c.warn);
  }
}

TEST(InnerEx, PrefixesTopicsAndALaterTarget) {
  setupLinkTypes();
  auto link = NewInnerEx();
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"lk-late","topic":"T","topic-prefix":"P/"})")).IsNil());
  EXPECT_TRUE(link->ConfIsChanged());
  EXPECT_FALSE(link->IsValid());
  link->OutputBufferEx(Bytes{1}, Any(), Any());  // nobody there yet
  EXPECT_EQ(link->StatusString(), "lk-late(nil)");

  auto sub = plug<plugtest::SubT>("lk-late", "test.link.sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(link->SubscribeFromConf(JSON(R"({"topic":"T"})"), nullptr).IsNil());
  EXPECT_EQ(link->SubscribeTopic(), "P/T");
  ASSERT_EQ(sub->count(), 1u);
  EXPECT_EQ(sub->got()[0].topic, "P/T");
  EXPECT_EQ(sub->got()[0].sender, plugtest::keep(Any(link)));  // the link is the subscriber id

  auto d = plug<plugtest::DispatchT>("lk-late", "test.link.dispatch");
  ASSERT_TRUE(d);
  link->SendTopicBuffer("", Bytes{1});
  link->OutputBufferEx(Bytes{2}, Any(), Any());
  link->SendTopicEx("x", nullptr);
  auto got = d->got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "P/T");
  EXPECT_EQ(got[1].topic, "T");
  EXPECT_EQ(got[2].topic, "P/x");
  EXPECT_TRUE(link->IsValid());
  EXPECT_THAT(link->StatusString(), HasSubstr("lk-late-"));
  PlgCheckReloadFromJSON(JSON(R"({"id":"lk-late","type":"NONE"})"));
}

TEST(InnerEx, StaleTargetIsLookedUpAgainButAPinnedOneStays) {
  setupLinkTypes();
  auto a = plug<plugtest::DispatchT>("lk-stale", "test.link.dispatch");
  auto link = NewInnerEx();
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"lk-stale","topic":"T"})")).IsNil());
  link->OutputBufferEx(Bytes{1}, Any(), Any());
  EXPECT_EQ(a->count(), 1u);
  auto b = plug<plugtest::KVsT>("lk-stale", "test.link.kvs");
  link->OutputBufferEx(Bytes{2}, Any(), Any());
  EXPECT_EQ(a->count(), 1u);
  EXPECT_EQ(b->count(), 1u);
  // An unchanged id does not refresh anything, nor is it needed.
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"lk-stale"})")).IsNil());
  EXPECT_FALSE(link->ConfIsChanged());
  link->OutputBufferEx(Bytes{3}, Any(), Any());
  EXPECT_EQ(b->count(), 2u);

  auto pinned = std::make_shared<plugtest::DispatchT>();
  link->SetPlug(pinned);
  plug<plugtest::DispatchT>("lk-stale", "test.link.dispatch");
  link->OutputBufferEx(Bytes{4}, Any(), Any());
  EXPECT_EQ(pinned->count(), 1u);
  // A new id forgets the pinned target.
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"lk-stale-none"})")).IsNil());
  link->OutputBufferEx(Bytes{5}, Any(), Any());
  EXPECT_EQ(pinned->count(), 1u);

  // The same topic on a replaced plugin is subscribed anew.
  auto s1 = plug<plugtest::SubT>("lk-stale-sub", "test.link.sub");
  auto sl = NewInnerEx();
  ASSERT_TRUE(sl->ReloadConf(JSON("\"lk-stale-sub\"")).IsNil());  // a bare text is the id
  EXPECT_EQ(sl->PlugID(), "lk-stale-sub");
  EXPECT_TRUE(sl->Subscribe("x", nullptr).IsNil());
  EXPECT_TRUE(sl->Subscribe("x", nullptr).IsNil());
  EXPECT_EQ(s1->count(), 1u);
  auto s2 = plug<plugtest::SubT>("lk-stale-sub", "test.link.sub2");
  EXPECT_TRUE(sl->Subscribe("x", nullptr).IsNil());
  ASSERT_EQ(s1->count(), 2u);
  EXPECT_EQ(s1->got()[1].route, "unsub");
  ASSERT_EQ(s2->count(), 1u);
  EXPECT_EQ(s2->got()[0].route, "sub");
  for (auto id : {"lk-stale", "lk-stale-sub"})
    PlgCheckReloadFromJSON(JSON(Sprintf(R"({"id":"%s","type":"NONE"})", id)));
}

TEST(InnerEx, SubscriptionRules) {
  auto t = std::make_shared<plugtest::SubT>();
  auto link = NewInnerEx();
  EXPECT_EQ(link->Subscribe("a", nullptr).Text(), "[]找不到对应的插件进行订阅");
  link->SetPlug(t);
  EXPECT_TRUE(link->Subscribe("a", nullptr).IsNil());
  EXPECT_TRUE(link->Subscribe("a", nullptr).IsNil());
  EXPECT_TRUE(link->Subscribe("b", nullptr).IsNil());
  EXPECT_EQ(link->Subscribe("", nullptr).Text(), "没有设定订阅主题");
  std::vector<std::string> seen;
  for (auto& d : t->got()) seen.push_back(d.route + ":" + d.topic);
  EXPECT_EQ(seen, (std::vector<std::string>{"sub:a", "unsub:a", "sub:b", "unsub:b"}));

  auto [topic, err] = link->SubscribeEx("", Any("other"), nullptr);
  EXPECT_EQ(err.Text(), "请指定订阅主题!");
  std::tie(topic, err) = link->SubscribeEx("e", Any("other"), nullptr);
  EXPECT_EQ(topic, "e");
  link->UnSubscribeEx(topic, Any("other"));
  EXPECT_EQ(t->got().back().route, "unsub");
  EXPECT_EQ(t->got().back().sender, Any("other"));

  auto none = NewInnerEx();
  none->SetPlug(std::make_shared<plugtest::NoneT>());
  std::tie(topic, err) = none->SubscribeEx("e", Any("x"), nullptr);
  EXPECT_THAT(err.Text(), HasSubstr("不能进行阅"));
  EXPECT_TRUE(none->Subscribe("e", nullptr).IsNil());  // no route: nothing, no error

  EXPECT_TRUE(link->Subscribe("c", nullptr).IsNil());
  link->Release();
  EXPECT_EQ(t->got().back().route + t->got().back().topic, "unsubc");
  EXPECT_EQ(link->Subscribe("d", nullptr).Text(), "当前插件已经被释放");
  EXPECT_EQ(link->SubscribeEx("d", Any(), nullptr).second.Text(), "当前插件已经被释放");
}

TEST(InnerEx, CallBacksOfFailedDispatches) {
  gnsstest::ScopedCapture cap;
  auto data = std::make_shared<plugtest::CbData>();
  auto link = NewInnerEx();
  link->ConfigTypeStr("LT");
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"lk-nobody"})")).IsNil());
  link->DispatchData("t", Any("s"), Any(data), Any());
  auto refusing = std::make_shared<plugtest::DispatchT>();
  refusing->refuse = Error::New("full");
  link->SetPlug(refusing);
  link->DispatchData("t", Any(), Any(data), Any());
  link->SetPlug(std::make_shared<plugtest::NoneT>());
  link->DispatchData("t", Any(), Any(data), Any());
  link->Release();
  link->DispatchData("t", Any("s"), Any(data), Any());
  EXPECT_EQ(data->calls,
            (std::vector<std::string>{"sender:找不到对应的插件(lk-nobody)", "nil:full",
                                      "nil:插件[lk-nobody]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter",
                                      "sender:插件已经释放!"}));
  EXPECT_TRUE(warned(cap, "[LT]分发数据出现异常:full"));
  // A refused report is warned about too.
  auto link2 = NewInnerEx();
  link2->ConfigTypeStr("LT2");
  link2->SetPlug(refusing);
  link2->SendTopic("r", nullptr);
  EXPECT_TRUE(warned(cap, "[LT2]分发数据出现异常:full"));
}

TEST(InnerEx, ReportsFromTemplateAndFieldFilter) {
  auto owner = std::make_shared<PlgBase>("own-1");
  auto t = std::make_shared<plugtest::DispatchT>();
  auto link = NewInnerEx();
  link->ConfigOwnerPlug(owner);
  link->SetPlug(t);
  ASSERT_TRUE(
      link->ReloadConf(JSON(R"({"templ":"{\"id\":\"$plugid$\",\"t\":\"$now$\",\"k\":1}","topic":"S"})")).IsNil());
  EXPECT_TRUE(link->ConfIsChanged());
  link->SendTaskTopic([](const value::SuperValue& r) { r.SetKeyInt("x", 2); });
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"jsonfields":"id;x2=x"})")).IsNil());
  EXPECT_FALSE(link->ConfIsChanged());
  link->SendTaskTopic([](const value::SuperValue& r) { r.SetKeyInt("x", 3); });
  auto got = t->got();
  ASSERT_EQ(got.size(), 2u);
  auto r0 = value::SuperValue::FromAny(got[0].data);
  EXPECT_EQ(got[0].topic, "S");
  EXPECT_EQ(r0.StringByName("id"), "own-1");
  EXPECT_EQ(r0.StringByName("t").size(), 19u);
  EXPECT_EQ(r0.IntByName("k"), 1);
  EXPECT_EQ(r0.IntByName("x"), 2);
  EXPECT_EQ(value::SuperValue::FromAny(got[1].data).AsJSONString(true), R"({"id":"own-1","x2":3})");
  EXPECT_EQ(link->String(), "own-1(" + owner->TypeName() + ")-InnerEx");
  EXPECT_THAT(NewInnerEx()->String(), ::testing::MatchesRegex("0x[0-9a-f]+-InnerEx"));

  // A template that does not parse starts an empty report.
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"templ":"{broken","jsonfields":""})")).IsNil());
  link->SendTaskTopic([](const value::SuperValue& r) { r.SetKeyInt("y", 1); });
  EXPECT_EQ(value::SuperValue::FromAny(t->got()[2].data).AsJSONString(true), R"({"y":1})");
}

TEST(InnerEx, RequestSV) {
  auto resp = value::NewSVObject();
  auto link = NewInnerEx();
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"lk-sv-none"})")).IsNil());
  link->RequestSV(JSON(R"({"q":"hi"})"), resp);
  EXPECT_EQ(resp.StringByName("msg"), "lk-sv-none is nil, 无法进行调用RequestSV");
  link->SetPlug(std::make_shared<plugtest::NoneT>());
  link->RequestSV(JSON(R"({"q":"hi"})"), resp);
  EXPECT_EQ(resp.StringByName("msg"), "lk-sv-none 不支持ISVRequest, 无法进行调用RequestSV");
  link->SetPlug(std::make_shared<plugtest::SVT>());
  link->RequestSV(JSON(R"({"q":"hi"})"), resp);
  EXPECT_EQ(resp.StringByName("echo"), "hi");
  link->Release();
  link->RequestSV(JSON(R"({"q":"hi"})"), resp);
  EXPECT_EQ(resp.StringByName("msg"), "ReleaseFlag==1, 无法进行调用RequestSV");
  EXPECT_EQ(resp.IntByName("code"), -1);
  link->RequestSV(JSON("{}"), value::SuperValue());  // no answer value: nothing happens
}

struct TaskCounts {
  std::atomic<int> tick{0}, start{0}, stop{0};
};

// Runs on the real one-second grid of the time wheel.
TEST(InnerExTask, IntervalChangesEndTheOldTaskOnce) {
  auto c = std::make_shared<TaskCounts>();
  auto link = NewInnerEx();
  auto apply = [&](const char* conf) {
    Error err = link->ReloadTaskConf(JSON(conf), [c] { ++c->tick; }, [c] { ++c->start; }, [c] { ++c->stop; });
    EXPECT_FALSE(err) << err.Text();
  };
  apply(R"({"interval":1,"topic":"tt"})");
  EXPECT_EQ(link->TaskTopic(), "tt");
  EXPECT_EQ(c->start.load(), 1);
  EXPECT_TRUE(testutil::PollUntil([&] { return c->tick.load() >= 1; }, 30000));
  apply(R"({"interval":1})");  // unchanged: nothing
  apply(R"({"interval":2})");
  EXPECT_EQ(c->start.load(), 1);
  EXPECT_TRUE(testutil::PollUntil([&] { return c->stop.load() >= 1; }, 30000));
  apply(R"({"interval":0})");
  EXPECT_EQ(c->stop.load(), 2);                                                  // at once
  EXPECT_TRUE(testutil::PollUntil([&] { return c->stop.load() >= 3; }, 30000));  // the 2 s task at its next run
  int ticks = c->tick.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(c->tick.load(), ticks);
  EXPECT_EQ(c->stop.load(), 3);
}

TEST(InnerOutputTask, ReleaseEndsTheTask) {
  auto c = std::make_shared<TaskCounts>();
  auto out = NewInnerOutput();
  Error err = out->ReloadConf(JSON(R"({"interval":1})"), [c] { ++c->tick; }, [c] { ++c->start; }, [c] { ++c->stop; });
  ASSERT_FALSE(err) << err.Text();
  out->Release();
  EXPECT_TRUE(testutil::PollUntil([&] { return c->stop.load() == 1; }, 30000));
  EXPECT_EQ(c->tick.load(), 0);
}

TEST(InnerOutput, RoutesTagsAndFill) {
  setupLinkTypes();
  auto out = NewInnerOutput();
  ASSERT_TRUE(out->ReloadConf(JSON(R"({"id":"lo-late","topic":"O"})"), nullptr, nullptr, nullptr).IsNil());
  out->SendStatus("nobody");
  auto d = plug<plugtest::DispatchT>("lo-late", "test.link.dispatch");
  out->OutputBufferTag(Bytes{1}, Any());
  out->OutputBufferEx(Bytes{1}, Any(), Any());
  out->OutputData("", Any("d1"), Any("s"), Any());
  out->OutputBuffer(Bytes{2});
  out->SendStatus("st");
  out->SendJsonFunc("other", [](const value::SuperValue& r) { return r.SetKeyInt("a", 1), true; });
  out->SendStatusFuncEx([](const value::SuperValue&) { return false; });
  out->SendStatusFunc([](const value::SuperValue& r) { r.SetKeyInt("b", 1); });
  ASSERT_TRUE(out->ReloadConf(JSON(R"({"tag":"tg"})"), nullptr, nullptr, nullptr).IsNil());
  out->OutputData("own-topic", Any("d2"), Any(), Any());
  auto got = d->got();
  std::vector<std::string> seen;
  for (auto& g : got) seen.push_back(g.topic + "/" + (g.tag.IsString() ? g.tag.Str() : "nil"));
  EXPECT_EQ(seen, (std::vector<std::string>{"O/", "O/nil", "O/nil", "other/nil", "O/nil", "own-topic/tg"}));
  EXPECT_EQ(got[0].data, Any("d1"));
  EXPECT_EQ(got[0].sender, Any("s"));
  EXPECT_EQ(got[2].data, Any("st"));
  EXPECT_EQ(value::SuperValue::FromAny(got[4].data).IntByName("b"), 1);

  auto centre = tasks::NewSubscribeCenter();
  auto rec = plugtest::recordCentre(centre);
  out->SetPlug(centre);
  out->OutputBufferTag(Bytes{3}, Any("t3"));
  ASSERT_EQ(rec->count(), 1u);
  EXPECT_EQ(rec->got()[0].sender, plugtest::keep(Any(out)));
  out->Release();
  out->SendStatus("after");
  EXPECT_EQ(rec->count(), 1u);
  PlgCheckReloadFromJSON(JSON(R"({"id":"lo-late","type":"NONE"})"));
}

// Eight tasks send while the target id changes, plugins are replaced and the
// link is finally released; nothing reaches a target after the release.
TEST(ConcurrencyLinks, SendWhileReconfiguringAndReleasing) {
  setupLinkTypes();
  plug<plugtest::DispatchT>("cc-a", "test.link.dispatch");
  plug<plugtest::DispatchT>("cc-b", "test.link.dispatch");
  auto link = NewInnerEx();
  auto out = NewInnerOutput();
  ASSERT_TRUE(link->ReloadConf(JSON(R"({"id":"cc-a","topic":"T"})")).IsNil());
  ASSERT_TRUE(out->ReloadConf(JSON(R"({"id":"cc-a","topic":"T"})"), nullptr, nullptr, nullptr).IsNil());
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < 3000 && !stop.load(); ++n) {
        if (i % 2 == 0) {
          link->OutputBufferEx(Bytes{1}, Any(), Any());
          link->DispatchData("", Any(), Any(int64_t(n)), Any());
          link->SendTopic("r", [](const value::SuperValue& r) { r.SetKeyInt("n", 1); });
        } else {
          out->OutputData("", Any(int64_t(n)), Any(), Any());
          out->SendStatusFunc(nullptr);
          (void)link->StatusString();
        }
      }
    });
  }
  for (int k = 0; k < 60; ++k) {
    const char* id = k % 2 ? "cc-a" : "cc-b";
    EXPECT_TRUE(link->ReloadConf(JSON(Sprintf(R"({"id":"%s"})", id))).IsNil());
    EXPECT_TRUE(out->ReloadConf(JSON(Sprintf(R"({"id":"%s"})", id)), nullptr, nullptr, nullptr).IsNil());
    if (k % 10 == 0) plug<plugtest::DispatchT>(id, k % 20 ? "test.link.dispatch" : "test.link.kvs");
    std::this_thread::yield();
  }
  link->Release();
  out->Release();
  stop = true;
  for (auto& t : senders) t.join();
  auto a = std::dynamic_pointer_cast<plugtest::Recorder>(FindPluginByID("cc-a"));
  auto b = std::dynamic_pointer_cast<plugtest::Recorder>(FindPluginByID("cc-b"));
  size_t na = a ? a->count() : 0, nb = b ? b->count() : 0;
  link->OutputBufferEx(Bytes{1}, Any(), Any());
  out->SendStatus("x");
  EXPECT_EQ(a ? a->count() : 0, na);
  EXPECT_EQ(b ? b->count() : 0, nb);
  for (auto id : {"cc-a", "cc-b"}) PlgCheckReloadFromJSON(JSON(Sprintf(R"({"id":"%s","type":"NONE"})", id)));
}

}  // namespace
