// The pool of handler tasks by itself: its queue bound holds also when no new
// task can start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/no_destructor.h"
#include "base/task.h"
#include "net/http/handler_tasks.h"
#include "net/http/test_util.h"

namespace ephgate::net::internal {
namespace {

// The starter of the pool under test: Go for the first `allowed` tasks, then
// an error, as when the process has no threads left.
std::atomic<int> allowed{0};
Error startSome(std::function<void()> fn) {
  if (allowed.fetch_sub(1) <= 0) return Error::New("go: cannot start task: no threads left");
  return Go(std::move(fn), "test-handler");
}

struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int ran = 0;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void Ran() {
    std::lock_guard lk(mu);
    ran++;
    cv.notify_all();
  }
};

// One task runs and holds its place; no other can start. The jobs that find
// a free place but no task wait in the queue up to its bound and no further;
// the one task then runs every queued job.
TEST(ConcurrencyHttpHandlerTasks, QueueBoundHoldsWhenNoTaskCanStart) {
  // The pool's idle task outlives the test by a while: it is never freed.
  static NoDestructor<HandlerTasks> pool(&startSome);
  static NoDestructor<Latch> latch;
  allowed = 1;
  pool->Configure(4, 2);
  HttpHandlerBounds b;
  b.reserve = 0;
  pool->SetBounds(b);
  auto job = [] {
    HandlerTasks::Job j;
    j.fn = [] {
      latch->Wait();
      latch->Ran();
    };
    return j;
  };
  uint64_t ticket = 0;
  ASSERT_EQ(pool->Run(job(), &ticket), HandlerTasks::Admit::started);
  EXPECT_EQ(pool->Run(job(), &ticket), HandlerTasks::Admit::queued);
  EXPECT_EQ(pool->Run(job(), &ticket), HandlerTasks::Admit::queued);
  EXPECT_EQ(pool->Run(job(), &ticket), HandlerTasks::Admit::busy);
  EXPECT_EQ(pool->Load(), std::make_pair(1, 2));
  latch->Open();
  std::unique_lock lk(latch->mu);
  EXPECT_TRUE(latch->cv.wait_for(lk, std::chrono::minutes(1), [&] { return latch->ran == 3; }));
  lk.unlock();
  EXPECT_TRUE(testing::WaitUntil([&] { return pool->Load().second == 0; }, 60000));
}

}  // namespace
}  // namespace ephgate::net::internal
