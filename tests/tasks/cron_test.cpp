#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tasks/cron.h"
#include "tasks/multi_group_task.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;

namespace {

// Run times of one schedule, shared with its function (which may outlive the test body).
struct Runs {
  std::mutex mu;
  std::vector<Time> at;
  size_t size() {
    std::lock_guard lk(mu);
    return at.size();
  }
  void add() {
    std::lock_guard lk(mu);
    at.push_back(Now());
  }
};

TEST(CronTest, ParseErrorSchedulesNothing) {
  auto c = NewCron();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->StatusString(), "");
  auto [s, err] = c->AddSchedule("5-70", [] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exp parse boundary(0..59) err[5-70]");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->GetNextTime().IsZero());
  EXPECT_EQ(s->GetExp(), "5-70");
  c->Stop();
}

TEST(CronTest, NextTimeOnTheScheduleClock) {
  auto c = NewCron();
  auto [local, err1] = c->AddSchedule("0 0 3", [] {});
  auto [utc, err2] = c->AddScheduleUtc("0 0 3", [] {});
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  for (const auto& [s, zone] : {std::pair{local, Local()}, std::pair{utc, UTC()}}) {
    const Time t = s->GetNextTime().In(zone);
    EXPECT_EQ(t.Format("15:04:05.000"), "03:00:00.000");
    EXPECT_TRUE(t.After(Now()));
    EXPECT_TRUE(t.Before(Now().Add(25 * Hour)));
    s->Stop();
  }
  c->Stop();
}

TEST(ConcurrencyCronTest, EverySecondRunsAndStops) {
  auto c = NewCron();
  auto runs = std::make_shared<Runs>();
  auto [s, err] = c->AddSchedule("", [runs] { runs->add(); });
  ASSERT_FALSE(err);
  ASSERT_TRUE(PollUntil([&] { return runs->size() >= 3; }));
  const Time next = s->GetNextTime();
  EXPECT_EQ(next.Nanosecond(), 0);
  s->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a run under way ends
  const size_t n = runs->size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(runs->size(), n);
  // At most one run per second, each at or after its second.
  std::lock_guard lk(runs->mu);
  std::set<int64_t> secs;
  for (const auto& t : runs->at) EXPECT_TRUE(secs.insert(t.UnixSec()).second) << t.String();
  c->Stop();
}

TEST(ConcurrencyCronTest, StopRemovesThePendingRun) {
  auto c = NewCron();
  auto runs = std::make_shared<Runs>();
  auto [s, err] = c->AddSchedule("", [runs] { runs->add(); });
  ASSERT_FALSE(err);
  s->Stop();
  s->Stop();  // a second stop does nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(runs->size(), 0u);
  c->Stop();
}

TEST(ConcurrencyCronTest, RunsOfOneCronNeverOverlap) {
  auto c = NewCron();
  struct State {
    std::atomic<int> active{0}, maxActive{0}, runs{0};
  };
  auto st = std::make_shared<State>();
  auto fn = [st] {
    int a = ++st->active;
    int m = st->maxActive.load();
    while (a > m && !st->maxActive.compare_exchange_weak(m, a)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --st->active;
    ++st->runs;
  };
  auto [s1, e1] = c->AddSchedule("", fn);
  auto [s2, e2] = c->AddSchedule("", fn);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  ASSERT_TRUE(PollUntil([&] { return st->runs.load() >= 4; }));
  EXPECT_EQ(st->maxActive.load(), 1);
  // After the cron's stop its schedules no longer fire.
  c->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // runs already posted end
  const int n = st->runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(st->runs.load(), n);
}

TEST(ConcurrencyCronTest, RefusedRunDoesNotEndTheSchedule) {
  auto c = NewCron();
  // Block the cron's group on DefaultWorkers and fill its queue.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false;
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_FALSE(DefaultWorkers()->PostTaskFunc(Any(c), [gate] {
    std::unique_lock lk(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->open; });
  }));
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  int queued = 0;
  while (queued < 20000 && !DefaultWorkers()->PostTaskFunc(Any(c), [] {})) ++queued;
  ASSERT_LT(queued, 20000);

  auto runs = std::make_shared<Runs>();
  auto [s, err] = c->AddSchedule("", [runs] { runs->add(); });
  ASSERT_FALSE(err);
  const Time firstDue = s->GetNextTime();
  // The first due run is refused; the schedule moves on to later seconds.
  ASSERT_TRUE(PollUntil([&] { return s->GetNextTime().After(firstDue); }, 30000));
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(PollUntil([&] { return runs->size() >= 1; }));
  {
    std::lock_guard lk(runs->mu);
    EXPECT_GT(runs->at.front().UnixSec(), firstDue.UnixSec());
  }
  s->Stop();
  c->Stop();
}

TEST(ConcurrencyCronTest, DefaultCronIsMadeOnce) {
  std::vector<std::thread> ts;
  std::vector<const Cron*> got(8, nullptr);
  for (size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&got, i] {
      if (CheckDefaultCron()) got[i] = DefaultCron().get();
    });
  }
  for (auto& t : ts) t.join();
  for (const Cron* p : got) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
  EXPECT_EQ(DefaultCron()->StatusString(), "");
}

}  // namespace
