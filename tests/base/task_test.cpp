#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "base/panic.h"

namespace ephgate {
namespace {

TEST(Task, GoRunsOnItsOwnThreadWithItsName) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> other_thread{true};
  std::string name;
  std::mutex mu;
  constexpr int kTasks = 8;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(Go(
        [&, i] {
          if (std::this_thread::get_id() == main_id) other_thread = false;
          if (i == 0) {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            std::lock_guard lk(mu);
            name = buf;
          }
          ran.fetch_add(1);
          wg.Done();
        },
        i == 0 ? "a-rather-long-task-name" : ""));
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_TRUE(other_thread.load());
  std::lock_guard lk(mu);
  EXPECT_EQ(name, "a-rather-long-t");  // the kernel keeps 15 bytes
}

// A task is detached from its first instruction on: detaching a running
// thread afterwards races with its exit, which may free its descriptor while
// the detach still reads it.
TEST(Task, GoStartsEveryTaskDetached) {
  constexpr int kTasks = 200;
  WaitGroup wg;
  std::atomic<int> joinable{0};
  std::atomic<int> unknown{0};
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(Go([&] {
      pthread_attr_t attr;
      int state = -1;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
      }
      if (state == PTHREAD_CREATE_JOINABLE) joinable.fetch_add(1);
      if (state != PTHREAD_CREATE_JOINABLE && state != PTHREAD_CREATE_DETACHED) unknown.fetch_add(1);
      wg.Done();
    }));
  }
  wg.Wait();
  EXPECT_EQ(joinable.load(), 0);
  EXPECT_EQ(unknown.load(), 0);
}

TEST(Task, UnrecoveredPanicInTaskStopsTheProcessWithItsStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)Go([] { Panic("task blew up"); }, "dying");  // a task that does not start dies of nothing: the test fails
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "panic: task blew up\n\ntask \\[dying\\]:\n");
}

TEST(WaitGroup, WaitForReportsWhetherCountReachedZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration(0)));  // nothing to wait for
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(Millisecond * 20));
  EXPECT_FALSE(wg.WaitFor(Duration(-5)));
  std::thread t([&] {
    wg.Done();
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(Duration(INT64_MAX)));  // huge timeouts are safe
  t.join();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, NegativeCountPanicsAndKeepsCount) {
  WaitGroup wg;
  wg.Add(1);
  try {
    wg.Add(-2);
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "sync: negative WaitGroup counter");
  }
  EXPECT_EQ(wg.Count(), 1);
  wg.Add(INT64_MAX - 1);
  EXPECT_THROW(wg.Add(1), PanicError);  // overflow
  EXPECT_EQ(wg.Count(), INT64_MAX);
}

TEST(Sleeper, WakeEndsSleepEvenWhenItComesFirst) {
  Sleeper s;
  EXPECT_TRUE(s.SleepFor(Millisecond));  // nobody wakes it
  s.Wake();                              // nobody sleeps yet: kept
  EXPECT_FALSE(s.SleepFor(Second * 30));
  EXPECT_TRUE(s.SleepFor(Duration(0)));  // the wake-up was used up

  std::atomic<bool> result{true};
  std::thread t([&] { result = s.SleepFor(Second * 30); });
  s.Wake();  // before or during the sleep: either way it ends it
  t.join();
  EXPECT_FALSE(result.load());
}

TEST(Sleeper, StopEndsEverySleepFromNowOn) {
  Sleeper s;
  std::thread t([&] { s.SleepFor(Hour); });
  s.Stop();
  t.join();
  EXPECT_TRUE(s.Stopped());
  EXPECT_FALSE(s.SleepFor(Hour));
  EXPECT_FALSE(s.SleepFor(Duration(INT64_MAX)));
}

}  // namespace
}  // namespace ephgate
