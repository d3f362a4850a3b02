// Publish/subscribe centre: both dispatch modes, synchronous and asynchronous
// delivery, hooks, refused posts and the report texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "tasks/capture_fd.h"
#include "tasks/poll_until.h"
#include "tasks/subscribe_center.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;

namespace {

// Callbacks wait on it until it opens (at most 20 s, so a failing test ends).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// What a callback saw.
struct Delivery {
  Any sender;
  std::string channelid;
  Any subscribeid;
  Any data;
  Any tag;
};

// Records every call; returns `result` and sets the stop flag when `stop`.
class Recorder {
 public:
  SubscribeCallBack Cb(bool result = true, bool stop = false) {
    return [this, result, stop](const Any& sender, const std::string& channelid, const Any& subscribeid,
                                const Any& data, const Any& tag, bool& stopflag) {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back({sender, channelid, subscribeid, data, tag});
      if (stop) stopflag = true;
      return result;
    };
  }
  std::vector<Delivery> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Delivery> seen_;
};

// "2024-03-05 07:08:09" at pos of s.
bool dateTimeAt(const std::string& s, size_t pos) {
  const std::string form = "0000-00-00 00:00:00";
  if (pos > s.size() || s.size() - pos < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = s[pos + i];
    if (form[i] == '0' ? (c < '0' || c > '9') : c != form[i]) return false;
  }
  return true;
}

// ---- Synchronous dispatch -------------------------------------------------------

class SubscribeCenterSyncTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(SubscribeCenterSyncTest, ReachesChannelAndAllTopicSubscribers) {
  auto c = NewSubscribeCenter();
  c->ConfigDispMode(GetParam());
  Recorder rec;
  c->SubscribeChannel("ch", "a", rec.Cb());
  c->SubscribeChannel("ch", "b", rec.Cb());
  c->SubscribeChannel("other", "o", rec.Cb());
  c->SubscribeAllChannel("all", rec.Cb());

  EXPECT_EQ(c->DispatchData("ch", "me", Any(7), "t"), 3);
  std::set<std::string> who;
  for (const Delivery& s : rec.All()) {
    EXPECT_EQ(s.sender, Any("me"));
    EXPECT_EQ(s.channelid, "ch");
    EXPECT_EQ(s.data, Any(7));
    EXPECT_EQ(s.tag, Any("t"));
    who.insert(s.subscribeid.Str());
  }
  EXPECT_EQ(who, (std::set<std::string>{"a", "b", "all"}));

  // A channel nobody subscribed: only the all-topics subscriber, with the real
  // id, and no channel is made.
  EXPECT_EQ(c->DispatchSimple("nobody", Any(1)), 1);
  EXPECT_EQ(rec.All().back().channelid, "nobody");
  EXPECT_EQ(c->ChannelCount(), 2);
  EXPECT_EQ(c->Monitor_Push->CurrN.load(), 2);
  EXPECT_EQ(c->Monitor_Exec->CurrN.load(), 4);

  EXPECT_TRUE(c->UnSubscribeAllChannel("all"));
  EXPECT_EQ(c->DispatchSimple("nobody", Any(1)), 0);
}

TEST_P(SubscribeCenterSyncTest, StopFlagEndsEachChannelOnItsOwn) {
  auto c = NewSubscribeCenter();
  c->ConfigDispMode(GetParam());
  Recorder rec;
  for (const char* id : {"a", "b", "c"}) c->SubscribeChannel("ch", id, rec.Cb(true, true));
  c->SubscribeAllChannel("x", rec.Cb(true, true));
  c->SubscribeAllChannel("y", rec.Cb(true, true));
  // One visit on the all-topics channel, one on "ch".
  EXPECT_EQ(c->DispatchSimple("ch", Any()), 2);
  EXPECT_EQ(rec.Count(), 2u);
}

TEST_P(SubscribeCenterSyncTest, CallbackFalseAndFilterFalseCountNothing) {
  auto c = NewSubscribeCenter();
  c->ConfigDispMode(GetParam());
  Recorder rec;
  c->SubscribeChannel("ch", "no", rec.Cb(false));
  c->SubscribeChannel("yes", "y", rec.Cb(true));
  EXPECT_EQ(c->DispatchSimple("ch", Any()), 0);
  EXPECT_EQ(rec.Count(), 1u);

  std::atomic<int> filtered{0};
  c->OnFilter = [&](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    ++filtered;
    return false;
  };
  EXPECT_EQ(c->DispatchSimple("yes", Any()), 0);
  EXPECT_EQ(filtered.load(), 1);
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_EQ(c->Monitor_Exec->CurrN.load(), 2);
}

TEST_P(SubscribeCenterSyncTest, SubscriberLeavingDuringDispatch) {
  auto c = NewSubscribeCenter();
  c->ConfigDispMode(GetParam());
  std::atomic<int> calls{0};
  // Each subscriber unsubscribes itself while the walk goes on.
  for (const char* id : {"a", "b", "c"}) {
    c->SubscribeChannel(
        "ch", id, [&, c = c.get()](const Any&, const std::string& ch, const Any& sub, const Any&, const Any&, bool&) {
          ++calls;
          return c->UnsubscribeChannel(ch, sub);
        });
  }
  EXPECT_EQ(c->DispatchSimple("ch", Any()), 3);
  EXPECT_EQ(c->DispatchSimple("ch", Any()), 0);
  EXPECT_EQ(calls.load(), 3);

  // One subscriber removing the others: the walk ends cleanly and nobody is left.
  for (const char* id : {"a", "b", "c"}) {
    c->SubscribeChannel("ch", id,
                        [&, c = c.get()](const Any&, const std::string& ch, const Any&, const Any&, const Any&, bool&) {
                          for (const char* other : {"a", "b", "c"}) c->UnsubscribeChannel(ch, other);
                          return true;
                        });
  }
  const int64_t n = c->DispatchSimple("ch", Any());
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 3);
  EXPECT_EQ(c->ChannelSubscribeCount("ch"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SubscribeCenterSyncTest, ::testing::Values(uint8_t(0), uint8_t(1)));

TEST(SubscribeCenterTest, ReentrantDispatchRefusedInModeZeroOnly) {
  for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
    auto c = NewSubscribeCenter();
    c->ConfigDispMode(mode);
    int64_t inner = 99;
    int depth = 0;
    c->SubscribeChannel("ch", "s",
                        [&, c = c.get()](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
                          if (++depth == 1) inner = c->DispatchSimple("ch", Any());
                          --depth;
                          return true;
                        });
    EXPECT_EQ(c->DispatchSimple("ch", Any()), 1) << int(mode);
    EXPECT_EQ(inner, mode == 0 ? -1 : 1) << int(mode);
  }
}

TEST(SubscribeCenterTest, PanicInCallbackReachesPublisherAndFreesTheChannel) {
  auto c = NewSubscribeCenter();
  bool fail = true;
  c->SubscribeChannel("ch", "s", [&](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    if (fail) Panic(Any("boom"));
    return true;
  });
  EXPECT_THROW(c->DispatchSimple("ch", Any()), PanicError);
  fail = false;
  EXPECT_EQ(c->DispatchSimple("ch", Any()), 1);
}

TEST(SubscribeCenterTest, BusyModeZeroChannelRefusesAndWarnsAfterTenSeconds) {
  auto c = NewSubscribeCenter();
  Gate gate;
  c->SubscribeChannel("busy", "s", [&](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    gate.Wait();
    return true;
  });
  int64_t first = 0;
  std::thread publisher([&] { first = c->DispatchSimple("busy", Bytes{1, 2, 3}); });
  ASSERT_TRUE(gate.WaitFor(1));

  SubscribeChannelPtr ch = c->GetChannel("busy");
  ASSERT_TRUE(ch);
  const std::string running = c->StatusString();
  EXPECT_EQ(running.rfind("channel num:1\r\n阻塞的分发通道:\r\nbusy, start:", 0), 0u) << running;
  EXPECT_NE(running.find(", data:[]uint8(3)\r\n"), std::string::npos) << running;
  {
    testutil::CaptureFd err(2);
    EXPECT_EQ(c->DispatchSimple("busy", Any()), -1);
    EXPECT_EQ(err.Text(), "");
    // The running dispatch now looks as if it began 11 s ago.
    ch->lastdisp_t.Store(Now().Add(Duration(-11LL * 1000 * 1000 * 1000)));
    EXPECT_EQ(c->DispatchSimple("busy", Any()), -1);
    EXPECT_EQ(c->DispatchSimple("busy", Any()), -1);
    const std::string text = err.Text();
    EXPECT_EQ(testutil::CountOf(text, "[警告]通道[busy]逻辑执行堵塞, lastdispinfo:busy, start:"), 2) << text;
    EXPECT_TRUE(text.rfind("[", 0) == 0 && dateTimeAt(text, 1) && text.substr(20, 9) == "][警告]") << text;
    EXPECT_NE(text.find("data:[]uint8(3)\r\n"), std::string::npos) << text;
  }
  gate.Open();
  publisher.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(c->StatusString(), "channel num:1\r\n阻塞的分发通道:\r\n");
}

// ---- Subscription ------------------------------------------------------------------

TEST(SubscribeCenterTest, SubscribeAndUnsubscribeCallTheHooks) {
  auto c = NewSubscribeCenter();
  std::vector<std::pair<std::string, int64_t>> subs, unsubs;
  c->OnSubChannel = [&](const std::string& ch, int64_t n) { subs.emplace_back(ch, n); };
  c->OnUnSubChannel = [&](const std::string& ch, int64_t n) { unsubs.emplace_back(ch, n); };
  Recorder first, second;

  c->SubscribeChannel("ch", "a", first.Cb());
  c->SubscribeChannel("ch", Any(1), first.Cb());
  c->SubscribeChannel("ch", "a", second.Cb());  // replaces a's callback
  c->SubscribeChannel("ch", "1", first.Cb());   // the text "1" is not the integer 1
  c->SubscribeAllChannel("all", first.Cb());
  using P = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(subs, (P{{"ch", 1}, {"ch", 2}, {"ch", 2}, {"ch", 3}, {"*", 1}}));
  EXPECT_EQ(c->ChannelSubscribeCount("ch"), 3);
  EXPECT_EQ(c->ChannelSubscribeCount("none"), 0);
  EXPECT_EQ(c->DispatchSimple("ch", Any()), 4);
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_EQ(first.Count(), 3u);

  EXPECT_FALSE(c->UnsubscribeChannel("none", "a"));
  EXPECT_EQ(c->UnsubscribeChannelV0("none", "a"), -1);
  EXPECT_TRUE(c->UnsubscribeChannel("ch", "a"));
  EXPECT_FALSE(c->UnsubscribeChannel("ch", "a"));
  EXPECT_EQ(c->UnsubscribeChannelV0("ch", Any(1)), 1);
  EXPECT_EQ(c->UnsubscribeChannelV0("ch", Any(1)), 1);  // not there: no hook
  EXPECT_TRUE(c->UnSubscribeAllChannel("all"));
  EXPECT_FALSE(c->UnSubscribeAllChannel("all"));
  EXPECT_TRUE(c->UnsubscribeChannel("ch", "1"));
  EXPECT_EQ(unsubs, (P{{"ch", 2}, {"ch", 1}, {"*", 0}, {"ch", 0}}));
  // The channel stays, without subscribers.
  EXPECT_EQ(c->ChannelCountEx(), (std::pair<int64_t, int64_t>{1, 0}));
}

TEST(SubscribeCenterTest, ChannelNamedAllTopicIsAnOrdinaryChannel) {
  auto c = NewSubscribeCenter();
  Recorder named, all;
  c->SubscribeChannel("allTopic", "n", named.Cb());
  c->SubscribeAllChannel("a", all.Cb());
  EXPECT_EQ(c->ChannelCount(), 1);
  EXPECT_EQ(c->DispatchSimple("x", Any()), 1);
  EXPECT_EQ(named.Count(), 0u);
  EXPECT_EQ(c->DispatchSimple("allTopic", Any()), 2);
  EXPECT_EQ(named.Count(), 1u);
  EXPECT_EQ(c->ChannelSubscribeCount("allTopic"), 1);
}

TEST(SubscribeCenterTest, CapabilitiesAreFoundOnTheObject) {
  ObjectRef obj = NewSubscribeCenter();
  auto* sub = dynamic_cast<ISubscribe*>(obj.get());
  auto* unsub = dynamic_cast<IUnSubscribe*>(obj.get());
  ASSERT_TRUE(sub && unsub);
  Recorder rec;
  sub->SubscribeChannel("ch", "s", rec.Cb());
  EXPECT_TRUE(unsub->UnsubscribeChannel("ch", "s"));
}

// ---- Asynchronous delivery -----------------------------------------------------------

TEST(SubscribeCenterTest, AsyncDeliveriesRunInOrderPerSubscriber) {
  auto c = NewSubscribeCenterASync();
  EXPECT_EQ(c->InnerTask(), DefaultWorkers());
  constexpr int kN = 400;
  struct Track {
    std::mutex mu;
    std::vector<int64_t> got;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
  };
  std::map<std::string, Track> tracks;
  auto cb = [&](const Any&, const std::string&, const Any& sub, const Any& data, const Any&, bool&) {
    Track& t = tracks.at(sub.Str());
    if (++t.inside > 1) ++t.overlap;
    {
      std::lock_guard<std::mutex> lk(t.mu);
      t.got.push_back(data.Int());
    }
    --t.inside;
    return true;
  };
  const std::vector<std::string> ids = {"order-a", "order-b", "order-c", "order-shared"};
  for (const auto& id : ids) tracks[id];
  c->SubscribeChannel("order-1", "order-a", cb);
  c->SubscribeChannel("order-1", "order-b", cb);
  c->SubscribeChannel("order-1", "order-c", cb);
  // One subscriber id on two channels shares one group.
  c->SubscribeChannel("order-1", "order-shared", cb);
  c->SubscribeChannel("order-2", "order-shared", cb);

  int64_t reached = 0;
  for (int i = 0; i < kN; ++i) reached += c->DispatchSimple(i % 2 ? "order-2" : "order-1", Any(i));
  EXPECT_EQ(reached, (kN / 2) * 4 + (kN / 2) * 1);
  ASSERT_TRUE(PollUntil([&] { return c->Monitor_Exec->CurrN.load() == reached; }));

  for (const auto& id : ids) {
    Track& t = tracks[id];
    std::lock_guard<std::mutex> lk(t.mu);
    EXPECT_EQ(t.overlap.load(), 0) << id;
    EXPECT_TRUE(std::is_sorted(t.got.begin(), t.got.end())) << id;
    EXPECT_EQ(t.got.size(), id == "order-shared" ? size_t(kN) : size_t(kN / 2)) << id;
  }
  SubscribeChannelPtr ch = c->GetChannel("order-1");
  EXPECT_EQ(ch->pushMonitor->CurrN.load(), 4 * kN / 2);
  EXPECT_EQ(ch->popMonitor->CurrN.load(), 4 * kN / 2);
  EXPECT_EQ(c->StatusString().rfind("task status:\r\n", 0), 0u);
}

TEST(SubscribeCenterTest, AsyncFilterRunsOnTheWorkerAndUnsubscribedStillGetsPosted) {
  auto c = NewSubscribeCenterASync();
  std::atomic<int> filtered{0}, called{0};
  c->OnFilter = [&](const Any&, const std::string&, const Any&, const Any& data, const Any&, bool&) {
    ++filtered;
    return data.Int() != 0;
  };
  Gate gate;
  c->SubscribeChannel("afilter", "afilter-s",
                      [&](const Any&, const std::string&, const Any&, const Any& data, const Any&, bool&) {
                        if (data.Int() == 1) gate.Wait();
                        ++called;
                        return false;  // not used
                      });
  EXPECT_EQ(c->DispatchSimple("afilter", Any(0)), 1);  // posted, filtered later
  EXPECT_EQ(c->DispatchSimple("afilter", Any(1)), 1);
  ASSERT_TRUE(gate.WaitFor(1));
  EXPECT_EQ(c->DispatchSimple("afilter", Any(2)), 1);
  // Leaving while a delivery runs and one waits: both still run.
  EXPECT_TRUE(c->UnsubscribeChannel("afilter", "afilter-s"));
  EXPECT_EQ(c->DispatchSimple("afilter", Any(3)), 0);
  gate.Open();
  ASSERT_TRUE(PollUntil([&] { return called.load() == 2; }));
  EXPECT_EQ(filtered.load(), 3);
}

// A centre with an engine of its own that never runs, so its group of two
// fills up; drained at the end.
struct StalledCentre {
  SubscribeCenterPtr c = NewSubscribeCenterASync();
  StalledCentre() {
    c->CreateSingleTask();
    c->ConfigASyncTaskDefaultMaxQueue(2);
  }
};

TEST(SubscribeCenterTest, RefusedPostsAreCountedAndDescribed) {
  StalledCentre s;
  auto& c = s.c;
  c->Id = "centre-x";
  std::string sub;
  for (int i = 0; i < 30; ++i) sub += "订";  // 90 bytes
  std::atomic<int> ran{0};
  c->SubscribeChannel("full", sub, [&](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    ++ran;
    return true;
  });
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  EXPECT_EQ(c->DispatchSimple("full", data), 1);
  EXPECT_EQ(c->DispatchSimple("full", data), 1);
  EXPECT_EQ(c->DispatchSimple("full", data), 0);
  EXPECT_EQ(c->DispatchSimple("full", data), 0);

  SubscribeChannelPtr ch = c->GetChannel("full");
  EXPECT_EQ(ch->fail_cnt.load(), 2);
  std::string hex;
  for (int i = 0; i < 128; ++i) hex += Sprintf("%.2X", Any::Uint8(uint8_t(i)));
  std::string cut;
  for (int i = 0; i < 26; ++i) cut += "订";  // whole characters within 80 bytes
  const std::string text = ch->TaskPushFailMsg.Load();
  ASSERT_TRUE(text.rfind("[", 0) == 0 && dateTimeAt(text, 1) && text.compare(20, 1, "]") == 0) << text;
  EXPECT_EQ(text.substr(21), "[centre-x]压入订阅者[" + cut + "](channelid:full, data:" + hex +
                                 "), 处理任务队列时异常:队列[" + sub + "]超过堆积数量[2]！\n");
  EXPECT_EQ(c->LastWarn_TaskPush.Load(), text);
  EXPECT_NE(c->ChannelStatusString("full").find("push:\t0(s) 2\r\npop:\t0(s) 0\r\nfail:\t2\r\n"), std::string::npos);
  EXPECT_EQ(c->StatusSimple().rfind("channel total/live(sub > 0):1/1, task-warn:" + text + ", task-worker:", 0), 0u);

  // Running the engine delivers what was queued; stopping it ends its workers.
  c->ConfigInnerTask(1, 2, 2);
  ASSERT_TRUE(PollUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(ch->popMonitor->CurrN.load(), 2);
  c->ConfigASyncDispatch(false);
  EXPECT_EQ(c->InnerTask()->isTerminated.load(), 1);
  EXPECT_EQ(c->InnerTask()->worker_num.load(), 0);
}

TEST(SubscribeCenterTest, PushFailHookReplacesTheText) {
  StalledCentre s;
  auto& c = s.c;
  std::vector<std::pair<std::string, Any>> failed;
  c->OnPushFail = [&](const Any& sender, const std::string& ch, const Any& sub, const Any& data, const Any& tag) {
    EXPECT_EQ(sender, Any("me"));
    EXPECT_EQ(tag, Any(5));
    EXPECT_EQ(data, Any("d"));
    failed.emplace_back(ch, sub);
  };
  Recorder rec;
  c->SubscribeChannel("hook", "hook-s", rec.Cb());
  for (int i = 0; i < 3; ++i) c->DispatchData("hook", "me", "d", Any(5));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (std::pair<std::string, Any>{"hook", Any("hook-s")}));
  EXPECT_EQ(c->GetChannel("hook")->fail_cnt.load(), 1);
  EXPECT_EQ(c->LastWarn_TaskPush.Load(), "");
  c->ConfigInnerTask(1, 2, 2);
  ASSERT_TRUE(PollUntil([&] { return rec.Count() == 2; }));
  c->ConfigASyncDispatch(false);
}

TEST(SubscribeCenterTest, EngineSettingsLeaveDefaultWorkersAlone) {
  auto c = NewSubscribeCenterASync();
  const int32_t max_work = DefaultWorkers()->config_max_work_num.load();
  c->ConfigASyncTaskDefaultMaxQueue(10240).ConfigASyncTaskMaxWorkNum(3);
  EXPECT_EQ(c->GetASyncTaskDefaultMaxQueue(), 8192);
  EXPECT_EQ(DefaultWorkers()->config_max_work_num.load(), max_work);
  c->ConfigASyncDispatch(false);
  EXPECT_FALSE(c->asynExec.load());
  EXPECT_EQ(DefaultWorkers()->isTerminated.load(), 0);

  c->CreateSingleTask();
  EXPECT_NE(c->InnerTask(), DefaultWorkers());
  EXPECT_EQ(c->GetASyncTaskDefaultMaxQueue(), 4096);
  c->ConfigASyncTaskDefaultMaxQueue(10240).ConfigASyncTaskMaxWorkNum(3);
  EXPECT_EQ(c->GetASyncTaskDefaultMaxQueue(), 10240);
  EXPECT_EQ(c->InnerTask()->config_max_work_num.load(), 3);
}

// ---- Reports ---------------------------------------------------------------------------

TEST(SubscribeReportTest, ChannelBlock) {
  auto c = NewSubscribeCenter();
  Recorder rec;
  c->SubscribeChannel("ch", "s", rec.Cb());
  EXPECT_EQ(
      c->ChannelStatusString("ch"),
      "id:\tch\r\nsub-n:\t1\r\npush:\t0(s) 0\r\npop:\t0(s) 0\r\nfail:\t0\r\nlastdisp_t:\t\r\nlastdisp_str:\t\r\n");
  EXPECT_EQ(c->ChannelStatusString("none"), "");
  c->DispatchSimple("ch", "hello");
  const std::string block = c->ChannelStatusString("ch");
  const size_t at = block.find("\r\nlastdisp_t:\t");
  ASSERT_NE(at, std::string::npos) << block;
  EXPECT_TRUE(dateTimeAt(block, at + 14)) << block;
  EXPECT_EQ(block.substr(at + 33, 26), "\r\nlastdisp_str:\tch, start:") << block;
  EXPECT_TRUE(dateTimeAt(block, at + 59)) << block;
  EXPECT_EQ(block.substr(block.size() - 18), ", data:string(5)\r\n") << block;
}

TEST(SubscribeReportTest, ChannelDetailsPutsSubscribedAndFailingChannelsFirst) {
  auto c = NewSubscribeCenter();
  EXPECT_EQ(c->ChannelDetails(3), "");
  Recorder rec;
  for (const char* id : {"e1", "e2", "e3"}) {
    c->SubscribeChannel(id, "s", rec.Cb());
    c->UnsubscribeChannel(id, "s");
  }
  c->SubscribeChannel("few", "s", rec.Cb());
  c->SubscribeChannel("many", "s", rec.Cb());
  c->GetChannel("few")->fail_cnt.store(5);
  c->GetChannel("many")->fail_cnt.store(9);
  c->GetChannel("e1")->fail_cnt.store(100);  // no subscriber: after the others

  const std::string two = c->ChannelDetails(2);
  EXPECT_EQ(two, c->ChannelStatusString("many") + "\r\n" + c->ChannelStatusString("few") + "\r\n");
  EXPECT_EQ(c->ChannelDetails(0), c->ChannelStatusString("many") + "\r\n");
  EXPECT_EQ(c->ChannelDetails(-4), c->ChannelDetails(1));
  EXPECT_EQ(testutil::CountOf(c->ChannelDetails(10), "id:\t"), 5);

  // Both past 1024 failures: the one with more posted deliveries first.
  c->GetChannel("few")->fail_cnt.store(2000);
  c->GetChannel("few")->pushMonitor->CurrN.store(10);
  c->GetChannel("many")->fail_cnt.store(3000);
  c->GetChannel("many")->pushMonitor->CurrN.store(5);
  EXPECT_EQ(c->ChannelDetails(1).rfind("id:\tfew\r\n", 0), 0u);
}

TEST(SubscribeReportTest, ListsAndStatusLines) {
  auto c = NewSubscribeCenter();
  Recorder rec;
  EXPECT_EQ(c->StatusString(), "channel num:0\r\n阻塞的分发通道:\r\n");
  c->SubscribeChannel("sub", "s", rec.Cb());
  c->SubscribeChannel("recent", "s", rec.Cb());
  c->UnsubscribeChannel("recent", "s");
  c->SubscribeChannel("old", "s", rec.Cb());
  c->UnsubscribeChannel("old", "s");
  c->DispatchSimple("recent", Any());

  EXPECT_EQ(c->ChannelCount(), 3);
  EXPECT_EQ(c->ChannelCountEx(), (std::pair<int64_t, int64_t>{3, 1}));
  auto all = c->GetChannelIDList();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"old", "recent", "sub"}));
  EXPECT_EQ(c->GetChannelIDListEx(Duration(3600LL * 1000 * 1000 * 1000)), std::vector<std::string>{"recent"});
  EXPECT_TRUE(c->GetChannelIDListEx(Duration(0)).empty());

  auto listed =
      c->ListChannelEx([](const std::string& id, const SubscribeChannelPtr&) { return id != "old"; },
                       [](const SubscribeChannelPtr& a, const SubscribeChannelPtr& b) { return a->id > b->id; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->id, "sub");
  EXPECT_EQ(listed[1]->id, "recent");
  EXPECT_EQ(c->ListChannelEx(nullptr, nullptr).size(), 3u);

  const std::string latest = c->LatestChannel(Duration(3600LL * 1000 * 1000 * 1000));
  EXPECT_EQ(latest.rfind("channel num:3\r\nlatestChannel:\r\n", 0), 0u) << latest;
  EXPECT_NE(latest.find("sub[], sub:1\r\n"), std::string::npos) << latest;
  const size_t recent = latest.find("recent[");
  ASSERT_NE(recent, std::string::npos) << latest;
  EXPECT_TRUE(dateTimeAt(latest, recent + 7)) << latest;
  EXPECT_EQ(latest.substr(recent + 26, 10), "], sub:0\r\n") << latest;
  EXPECT_EQ(latest.find("old"), std::string::npos);
  EXPECT_EQ(testutil::CountOf(latest, "\r\n"), 4);

  EXPECT_EQ(c->StatusSimple(), "channel total/live(sub > 0):3/1");
  EXPECT_EQ(c->StatusString(), "channel num:3\r\n阻塞的分发通道:\r\n");
  EXPECT_EQ(c->String().rfind("SubscribeCenter-0x", 0), 0u);
  EXPECT_EQ(c->TaskGroupStatusString("no-such-group-report"), "NULL");
  c->ConfigDispMode(1);
  EXPECT_EQ(c->StatusString().rfind("task status:\r\n", 0), 0u);
}

// ---- Concurrency -------------------------------------------------------------------------

TEST(ConcurrencySubscribeCenter, PublishWhileSubscribingAndUnsubscribing) {
  auto c = NewSubscribeCenter();
  c->ConfigDispMode(1);
  std::atomic<int64_t> delivered{0};
  auto cb = [&](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    ++delivered;
    return true;
  };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> counted{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> th;
  for (int p = 0; p < 3; ++p) {
    th.emplace_back([&, p] {
      for (int i = 0; !stop.load() || i < 200; ++i) {
        const int64_t n = c->DispatchSimple("c" + std::to_string((i + p) % 4), Any(i));
        if (n < 0 || n > 27) bad = true;
        counted += n;
      }
    });
  }
  for (int s = 0; s < 3; ++s) {
    th.emplace_back([&, s] {
      for (int i = 0; i < 300; ++i) {
        const std::string ch = "c" + std::to_string(i % 4);
        c->SubscribeChannel(ch, Any(s * 1000 + i % 8), cb);
        if (i % 3 == 0) c->UnsubscribeChannel(ch, Any(s * 1000 + (i + 4) % 8));
        if (i % 50 == 0) c->SubscribeAllChannel(Any(s), cb);
        if (i % 70 == 0) c->UnSubscribeAllChannel(Any(s));
        if (i % 20 == 0) (void)c->ChannelDetails(2);
      }
    });
  }
  for (size_t i = 3; i < th.size(); ++i) th[i].join();
  stop = true;
  for (int i = 0; i < 3; ++i) th[size_t(i)].join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(counted.load(), delivered.load());
  EXPECT_EQ(c->ChannelCount(), 4);
}

TEST(ConcurrencySubscribeCenter, OneChannelMadeWhenManySubscribeAtOnce) {
  auto c = NewSubscribeCenter();
  std::vector<std::thread> th;
  for (int t = 0; t < 8; ++t) {
    th.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        c->SubscribeChannel(
            "new-" + std::to_string(i), Any(t),
            [](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) { return true; });
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(c->ChannelCount(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c->ChannelSubscribeCount("new-" + std::to_string(i)), 8);
}

// A centre that frees empty channels drops a channel with its last
// subscriber; one that does not keeps it for its reports.
TEST(SubscribeCenterTest, EmptyChannelsFreedOnlyWhenAsked) {
  const auto cb = [](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) { return true; };
  for (bool free : {false, true}) {
    auto c = NewSubscribeCenter();
    c->FreeEmptyChannels = free;
    c->SubscribeChannel("a", Any(1), cb);
    c->SubscribeChannel("a", Any(2), cb);
    c->SubscribeChannel("b", Any(1), cb);
    EXPECT_TRUE(c->UnsubscribeChannel("a", Any(1)));
    EXPECT_EQ(c->ChannelCount(), 2) << free;  // "a" still has a subscriber
    EXPECT_TRUE(c->UnsubscribeChannel("a", Any(2)));
    EXPECT_FALSE(c->UnsubscribeChannel("a", Any(2)));
    EXPECT_EQ(c->UnsubscribeChannelV0("b", Any(1)), 0);
    EXPECT_EQ(c->ChannelCount(), free ? 0 : 2) << free;
    EXPECT_EQ(c->GetChannel("a") == nullptr, free);
    // A channel made again works as a new one.
    c->SubscribeChannel("a", Any(3), cb);
    EXPECT_EQ(c->DispatchSimple("a", Any("x")), 1);
  }
}

// Subscribers come and go on one freeing channel from many tasks: every
// subscription still standing at the end is reached, none is lost in a
// channel dropped meanwhile.
TEST(ConcurrencySubscribeCenter, FreeingEmptyChannelsLosesNoSubscription) {
  auto c = NewSubscribeCenter();
  c->FreeEmptyChannels = true;
  std::atomic<int> reached{0};
  const auto cb = [&reached](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    reached++;
    return true;
  };
  std::vector<std::thread> th;
  for (int t = 0; t < 8; ++t) {
    th.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        c->SubscribeChannel("x", Any(t), cb);
        c->UnsubscribeChannel("x", Any(t));
      }
      c->SubscribeChannel("x", Any(t), cb);
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(c->ChannelCount(), 1);
  EXPECT_EQ(c->DispatchSimple("x", Any("m")), 8);
  EXPECT_EQ(reached.load(), 8);
}

TEST(ConcurrencySubscribeCenter, ModeZeroRunsOneDispatchPerChannel) {
  auto c = NewSubscribeCenter();
  std::atomic<int> inside{0}, overlap{0}, delivered{0};
  auto cb = [&](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) {
    if (++inside > 1) ++overlap;
    std::this_thread::yield();
    --inside;
    ++delivered;
    return true;
  };
  c->SubscribeChannel("shared", "s", cb);
  for (int t = 0; t < 4; ++t)
    c->SubscribeChannel("own-" + std::to_string(t), "s",
                        [](const Any&, const std::string&, const Any&, const Any&, const Any&, bool&) { return true; });
  std::atomic<int> ones{0}, refused{0}, wrong{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t) {
    th.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int64_t n = c->DispatchSimple("shared", Any());
        if (n == 1)
          ++ones;
        else if (n == -1)
          ++refused;
        else
          ++wrong;
        // Channels of their own are never refused: nobody else publishes
        // there, and the empty all-topics channel takes no part.
        if (c->DispatchSimple("own-" + std::to_string(t), Any()) != 1) ++wrong;
      }
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(ones.load() + refused.load(), 1200);
  EXPECT_EQ(delivered.load(), ones.load());
}

TEST(ConcurrencySubscribeCenter, AsyncPublishersKeepTheirOrderPerSubscriber) {
  auto c = NewSubscribeCenterASync();
  constexpr int kPublishers = 4, kN = 300;
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<int64_t>>> got;
  std::atomic<int64_t> runs{0};
  auto cb = [&](const Any& sender, const std::string&, const Any& sub, const Any& data, const Any&, bool&) {
    {
      std::lock_guard<std::mutex> lk(mu);
      got[sub.Str()][size_t(sender.Int())].push_back(data.Int());
    }
    ++runs;
    return true;
  };
  for (const char* id : {"corder-a", "corder-b"}) {
    got[id].resize(kPublishers);
    c->SubscribeChannel("corder", id, cb);
  }
  std::atomic<int64_t> posted{0};
  std::vector<std::thread> th;
  for (int p = 0; p < kPublishers; ++p)
    th.emplace_back([&, p] {
      for (int i = 0; i < kN; ++i) posted += c->DispatchData("corder", Any(p), Any(i), Any());
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(posted.load(), 2 * kPublishers * kN);
  ASSERT_TRUE(PollUntil([&] { return runs.load() == posted.load(); }));
  std::lock_guard<std::mutex> lk(mu);
  for (auto& [id, per] : got)
    for (auto& seq : per) {
      EXPECT_EQ(seq.size(), size_t(kN)) << id;
      EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << id;
    }
}

TEST(ConcurrencySubscribeCenter, DefaultCentreMadeOnce) {
  std::vector<const SubscribeCenter*> seen(8);
  std::vector<std::thread> th;
  for (size_t i = 0; i < seen.size(); ++i) th.emplace_back([&, i] { seen[i] = DefaultSubscribeCenter().get(); });
  for (auto& t : th) t.join();
  ASSERT_TRUE(CheckDefaultSubscribeCenter());
  for (const auto* p : seen) EXPECT_EQ(p, DefaultSubscribeCenter().get());
  EXPECT_FALSE(DefaultSubscribeCenter()->asynExec.load());
  EXPECT_EQ(DefaultSubscribeCenter()->DispMode.load(), 0);
}

}  // namespace
