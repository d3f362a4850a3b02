// The record of one group: limits, work slots, the clean-up mark.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tasks/capture_fd.h"
#include "tasks/group_queue.h"
#include "utils/counters.h"

using namespace ephgate;
using namespace ephgate::tasks;

namespace {

GroupChannelPtr group(int32_t max_queue = 8192, const Any& id = Any("g")) {
  auto ch = std::make_shared<multi_group_task_channel>(max_queue, false);
  ch->setId(id);
  return ch;
}

TEST(GroupQueueTest, QueueLimit) {
  auto ch = group(8192);
  for (int i = 1; i <= 8192; ++i) ASSERT_FALSE(ch->Push(NewMultiGroupTaskRec())) << i;
  auto over = NewMultiGroupTaskRec();
  Error err = ch->Push(over);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "队列[g]超过堆积数量[8192]！");
  EXPECT_EQ(ch->queue_size.load(), 8192);
  EXPECT_EQ(ch->push_err_n.load(), 1);
  EXPECT_EQ(ch->push_cnt.load(), 8192u);
  EXPECT_EQ(ch->last_push_fail_task(), over);
  // One out, one in again.
  ASSERT_TRUE(ch->Pop());
  EXPECT_FALSE(ch->Push(NewMultiGroupTaskRec()));
}

TEST(GroupQueueTest, PopIsFifo) {
  auto ch = group();
  std::vector<MultiGroupTaskRecPtr> recs;
  for (int i = 0; i < 5; ++i) {
    recs.push_back(NewMultiGroupTaskRec());
    ASSERT_FALSE(ch->Push(recs.back()));
  }
  EXPECT_EQ(ch->last_push_task(), recs.back());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->Pop(), recs[size_t(i)]);
  EXPECT_EQ(ch->Pop(), nullptr);
  EXPECT_EQ(ch->queue_size.load(), 0);
  EXPECT_FALSE(ch->last_pop_T.IsZero());
}

TEST(GroupQueueTest, WorkSlots) {
  auto ch = group();
  EXPECT_FALSE(ch->tryBeginWork()) << "nothing queued";
  ASSERT_FALSE(ch->Push(NewMultiGroupTaskRec()));
  EXPECT_TRUE(ch->needWorker());
  EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_FALSE(ch->needWorker());
  EXPECT_FALSE(ch->tryBeginWork()) << "limit 1";
  EXPECT_TRUE(ch->endWork());
  EXPECT_TRUE(ch->tryBeginWork());
  ch->endWork();
  EXPECT_FALSE(ch->last_activity.IsZero());

  ch->work_max_cnt = 0;  // no limit
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_EQ(ch->task_current_work_cnt.load(), 50);
}

TEST(GroupQueueTest, EndWorkWithoutBeginIsReported) {
  auto ch = group();
  ASSERT_FALSE(ch->Push(NewMultiGroupTaskRec()));
  ASSERT_TRUE(ch->tryBeginWork());
  testutil::CaptureFd err(2);
  ch->endWork();
  ch->endWork();
  EXPECT_EQ(err.Text(), "[BUG][g]endWork cnt err:-1, (-1)\r\n");
  EXPECT_EQ(ch->task_current_work_cnt.load(), -1);
}

TEST(GroupQueueTest, DebugTraceOfWorkSlots) {
  utils::DebugMode = 1;
  auto ch = std::make_shared<multi_group_task_channel>(16, true);
  ch->setId(Any("t"));
  ASSERT_FALSE(ch->Push(NewMultiGroupTaskRec()));
  ASSERT_TRUE(ch->tryBeginWork());
  ch->endWork();
  testutil::CaptureFd err(2);
  ch->endWork();
  utils::DebugMode = 0;
  ASSERT_TRUE(ch->entryInfo());
  EXPECT_EQ(ch->entryInfo()->Count(), 3);
  const std::string text = err.Text();
  EXPECT_EQ(text.rfind("[BUG][t]endWork cnt err:-1, (-1), debuginfo \n ", 0), 0u) << text;
  EXPECT_EQ(testutil::CountOf(text, "tryBeginWork :1 (1)\r\n"), 1) << text;
  EXPECT_EQ(testutil::CountOf(text, "endWork : 1 -> 0 (0)\r\n"), 1) << text;
}

TEST(GroupQueueTest, CleanupMark) {
  struct Case {
    int idle_secs;
    bool queued;
    bool running;
    bool want;
  };
  const Case cases[] = {
      {121, false, false, true},
      {119, false, false, false},
      {121, true, false, false},
      {121, false, true, false},
  };
  for (const auto& c : cases) {
    auto ch = group();
    if (c.queued || c.running) {
      ASSERT_FALSE(ch->Push(NewMultiGroupTaskRec()));
    }
    if (c.running) {
      ASSERT_TRUE(ch->tryBeginWork());
      ch->Pop();
    }
    ch->last_activity.Store(Now().Add(Duration(-int64_t(c.idle_secs) * 1000000000)));
    EXPECT_EQ(ch->tryMarkCleanup(120), c.want) << c.idle_secs << " " << c.queued << " " << c.running;
    EXPECT_EQ(ch->state.load(), c.want ? 1 : 0);
  }
  auto fresh = group();
  EXPECT_FALSE(fresh->tryMarkCleanup(0)) << "no activity yet";
}

TEST(GroupQueueTest, MarkedGroupRefusesPushes) {
  auto ch = group(8192, Any::Int(7));
  ch->last_activity.Store(Now().Add(Duration(-5 * 1000000000LL)));
  ASSERT_TRUE(ch->tryMarkCleanup(1));
  Error err = ch->Push(NewMultiGroupTaskRec());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "队列[7]被标记为不可用,请重新进行压入！");
  EXPECT_EQ(ch->queue_size.load(), 0);
  EXPECT_EQ(ch->push_err_n.load(), 1);
  ch->reset();
  EXPECT_FALSE(ch->Push(NewMultiGroupTaskRec()));
}

TEST(ConcurrencyGroupQueue, PushesRacingTheMarkAreNeverLost) {
  // Either a push lands before the mark (and the mark is refused) or it is
  // refused with an error; an accepted push is always in the queue.
  for (int round = 0; round < 200; ++round) {
    auto ch = group();
    ch->last_activity.Store(Now().Add(Duration(-10 * 1000000000LL)));
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    std::thread pusher([&] {
      while (!go.load()) {
      }
      if (!ch->Push(NewMultiGroupTaskRec())) ++accepted;
    });
    go = true;
    const bool marked = ch->tryMarkCleanup(1);
    pusher.join();
    EXPECT_EQ(ch->queue_size.load(), accepted.load());
    if (marked) {
      EXPECT_EQ(accepted.load(), 0);
    }
  }
}

TEST(ConcurrencyGroupQueue, WorkSlotsNeverExceedTheLimit) {
  auto ch = group();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(ch->Push(NewMultiGroupTaskRec()));
  ch->work_max_cnt = 3;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!ch->tryBeginWork()) continue;
        const int n = ++inside;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        --inside;
        ch->endWork();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(ch->task_current_work_cnt.load(), 0);
}

}  // namespace
