// The monitor centre: registration, the calculation runs and their
// generations, and the live recalculation on the default time wheel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "tasks/capture_fd.h"
#include "tasks/monitor_center.h"
#include "tasks/poll_until.h"
#include "tasks/speed_rec.h"
#include "utils/file_path.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;

namespace {

// Remembers the seconds of every calculation.
class SecondsRec : public IMonitorRec {
 public:
  void Calcu(double seconds) override {
    std::lock_guard lk(mu_);
    seen_.push_back(seconds);
  }
  void GetInfo(const GetInfoCbFunc&) override {}
  void Reset() override {}
  std::vector<double> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<double> seen_;
};

class NotARecord : public Object {};

std::shared_ptr<IMonitorRec> storedRec(MonitorCenter& c, const Any& id) {
  auto s = c.recMap.Get(id).ObjAs<monitor_strorage_rec>();
  return s ? s->rec : nullptr;
}

}  // namespace

TEST(MonitorCenterTest, AddMonitorTakesOnlyRecords) {
  auto c = std::make_shared<MonitorCenter>();
  for (const Any& v : {Any(5), Any("rec"), Any(std::make_shared<NotARecord>()), Any()}) {
    Error err = c->AddMonitor(v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "not suport IMonitorRec");
  }
  EXPECT_EQ(c->recMap.Count(), 0);
  auto r = NewMonitorSpeedSizeRec();
  EXPECT_FALSE(c->AddMonitor(Any(r)));
  EXPECT_EQ(storedRec(*c, Any(r)), r);  // the record is its own id
}

TEST(MonitorCenterTest, AddReplacesAndRemoveOfUnknownIdDoesNothing) {
  auto c = std::make_shared<MonitorCenter>();
  auto first = NewMonitorSpeedNTimeRec();
  auto second = NewMonitorSpeedNTimeRec();
  c->AddMonitorRec("srv_1_recv", first);
  const uint32_t sn1 = c->recMap.Get("srv_1_recv").ObjAs<monitor_strorage_rec>()->addsn;
  c->AddMonitorRec("srv_1_recv", second);
  auto stored = c->recMap.Get("srv_1_recv").ObjAs<monitor_strorage_rec>();
  EXPECT_EQ(stored->rec, second);
  EXPECT_GT(stored->addsn, sn1);
  EXPECT_EQ(stored->id, Any("srv_1_recv"));
  c->RemoveMonitorRec("never-added");
  c->RemoveMonitorRec(Any(1));
  EXPECT_EQ(c->recMap.Count(), 1);
  c->RemoveMonitorRec("srv_1_recv");
  EXPECT_EQ(c->recMap.Count(), 0);
}

// The first run takes the baseline; speeds come from the second run on.
TEST(MonitorCenterTest, FirstRunOnlyTakesTheBaseline) {
  auto c = std::make_shared<MonitorCenter>();
  auto size = NewMonitorSpeedSizeRec();
  auto secs = std::make_shared<SecondsRec>();
  c->AddMonitorRec("size", size);
  c->AddMonitorRec("secs", secs);
  size->Delta(1000);
  EXPECT_TRUE(c->calcuRun(0));
  EXPECT_EQ(size->LastSpeedN.load(), 0);
  EXPECT_EQ(size->Info(), "size: 0 B(s) 1000 B, io:0(s) 1");
  size->Delta(524);
  size->Delta(524);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(c->calcuRun(0));
  const auto seen = secs->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0.0);
  EXPECT_GT(seen[1], 0.0);
  EXPECT_GT(size->LastSpeedN.load(), 0);
  EXPECT_GT(size->LastSpeedSize.load(), 0);
  EXPECT_EQ(size->Info(), Sprintf("size: %s(s) 2.00 KB , io:%d(s) 3", utils::HumanFilesize(size->LastSpeedSize.load()),
                                  size->LastSpeedN.load()));
}

TEST(MonitorCenterTest, RestartWithAnotherIntervalEndsTheOldTask) {
  auto c = std::make_shared<MonitorCenter>();
  auto secs = std::make_shared<SecondsRec>();
  c->AddMonitorRec("secs", secs);
  c->CheckStartSpeedTaskEx(2 * Second);
  c->CheckStartSpeedTaskEx(2 * Second);  // same interval: nothing new
  EXPECT_EQ(c->calc_task_dna.load(), 1);
  EXPECT_EQ(c->CalcuInterval(), 2 * Second);
  c->CheckStartSpeedTaskEx(5 * Second);
  EXPECT_EQ(c->calc_task_dna.load(), 2);
  EXPECT_FALSE(c->calcuRun(1));  // the old task ends at its next run
  EXPECT_TRUE(c->calcuRun(2));

  // A refused interval leaves the running task alone.
  {
    testutil::CaptureFd err(2);
    c->CheckStartSpeedTaskEx(50 * Millisecond);
    EXPECT_EQ(err.Text(), "interval must be > roll time[100ms]");
  }
  EXPECT_EQ(c->calc_task_dna.load(), 2);
  EXPECT_EQ(c->CalcuInterval(), 5 * Second);

  // Both tasks come once after about a second (the old one for the last
  // time); the two calls by hand above make two more.
  EXPECT_TRUE(PollUntil([&] { return secs->Seen().size() >= 4; }));
}

TEST(MonitorCenterTest, DefaultCentreExists) {
  ASSERT_NE(DefaultMonitorCenter(), nullptr);
  EXPECT_EQ(DefaultMonitorCenter().get(), DefaultMonitorCenter().get());
}

// The calculation task on the default wheel: first after 1 s, then every
// interval, the first run a baseline.
TEST(ConcurrencyMonitorCenter, RecalculatesPeriodically) {
  auto c = std::make_shared<MonitorCenter>();
  auto secs = std::make_shared<SecondsRec>();
  auto size = NewMonitorSpeedSizeRec();
  c->AddMonitorRec("secs", secs);
  c->AddMonitorRec("size", size);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop.load()) {
      size->Delta(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  c->CheckStartSpeedTaskEx(150 * Millisecond);
  const bool enough = PollUntil([&] { return secs->Seen().size() >= 3; });
  const bool speed = PollUntil([&] { return size->LastSpeedN.load() > 0; });
  stop = true;
  feeder.join();
  ASSERT_TRUE(enough);
  EXPECT_TRUE(speed);
  const auto seen = secs->Seen();
  EXPECT_EQ(seen[0], 0.0);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], 0.0);
  EXPECT_FALSE(c->lastCalcu_T.IsZero());
  // A centre that is gone ends its task at the next run; let that pass so the
  // process does not end in the middle of a run.
  c.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

TEST(ConcurrencyMonitorCenter, AddRemoveAndDeltaWhileCalculating) {
  auto c = std::make_shared<MonitorCenter>();
  std::atomic<bool> stop{false};
  std::thread calc([&] {
    while (!stop.load()) c->calcuRun(0);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto r = NewMonitorSpeedSizeRec();
        const Any id(t * 1000 + i % 10);
        c->AddMonitorRec(id, r);
        r->Delta(i);
        if (i % 3 == 0) c->RemoveMonitorRec(id);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  calc.join();
  EXPECT_LE(c->recMap.Count(), 40);
}
