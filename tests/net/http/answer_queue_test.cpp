// The answer queue by itself: what a handler's flushes take from the counts
// comes back however they end, a flush beyond the bounds waits for the
// earlier ones and then for itself, and a failed connection wakes every wait.
#include "net/http/answer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/http/server.h"

namespace ephgate::net::internal {
namespace {

struct Bounds {
  explicit Bounds(HttpAnswerBounds b) { SetHttpAnswerBounds(b); }
  ~Bounds() { SetHttpAnswerBounds(HttpAnswerBounds{}); }
};

std::unique_ptr<Piece> piece() { return std::make_unique<Piece>(); }

TEST(ConcurrencyAnswerQueue, CountsComeBackAsPiecesGoOut) {
  Bounds b({1000, 100000});
  AnswerQueue q;
  q.Reset();
  auto a = piece(), c = piece();
  ASSERT_EQ(q.Reserve(*a, 600, true), AnswerQueue::Fit::counted);
  q.Number(*a);
  EXPECT_EQ(HttpAnswerBytesHeld(), 600);
  // The second does not fit beside the first: it waits until the first is
  // out, then fits.
  auto second = std::async(std::launch::async, [&] { return q.Reserve(*c, 600, true); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  q.Push(std::move(a));
  q.PopDone();
  EXPECT_EQ(second.get(), AnswerQueue::Fit::counted);
  EXPECT_EQ(HttpAnswerBytesHeld(), 600);
  const uint64_t seq = q.Number(*c);
  q.Push(std::move(c));
  q.PopDone();
  EXPECT_TRUE(q.WaitOut(seq));
  EXPECT_EQ(HttpAnswerBytesHeld(), 0);
  EXPECT_TRUE(q.Empty());
}

TEST(ConcurrencyAnswerQueue, BeyondTheBoundsAFlushWaitsUntilOut) {
  struct Case {
    const char* name;
    HttpAnswerBounds bounds;
    int64_t n;
    bool mayQueue;
  };
  const Case cases[] = {
      {"above the per-answer bound", {1000, 100000}, 1001, true},
      {"above the budget", {100000, 1000}, 1001, true},
      {"a flush that may not be queued", {100000, 100000}, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bounds b(c.bounds);
    AnswerQueue q;
    q.Reset();
    auto pc = piece();
    ASSERT_EQ(q.Reserve(*pc, c.n, c.mayQueue), AnswerQueue::Fit::wait);
    EXPECT_EQ(pc->counted, 0);
    EXPECT_EQ(HttpAnswerBytesHeld(), 0);
    const uint64_t seq = q.Number(*pc);
    auto out = std::async(std::launch::async, [&] { return q.WaitOut(seq); });
    EXPECT_EQ(out.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Push(std::move(pc));
    q.PopDone();
    EXPECT_TRUE(out.get());
  }
}

TEST(ConcurrencyAnswerQueue, AFailureGivesEverythingBackAndWakesTheTask) {
  Bounds b({1000, 100000});
  AnswerQueue q;
  q.Reset();
  auto a = piece(), c = piece(), d = piece();
  ASSERT_EQ(q.Reserve(*a, 700, true), AnswerQueue::Fit::counted);
  q.Number(*a);
  q.Push(std::move(a));
  // One task waits for room, the flush after it for itself.
  auto room = std::async(std::launch::async, [&] { return q.Reserve(*c, 700, true); });
  ASSERT_EQ(q.Reserve(*d, 5000, false), AnswerQueue::Fit::wait);
  const uint64_t seq = q.Number(*d);
  auto out = std::async(std::launch::async, [&] { return q.WaitOut(seq); });
  q.Fail();
  EXPECT_EQ(room.get(), AnswerQueue::Fit::failed);
  EXPECT_EQ(c->counted, 0);
  EXPECT_FALSE(out.get());
  EXPECT_TRUE(q.Failed());
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(HttpAnswerBytesHeld(), 0);
  // A new answer starts clean.
  q.Reset();
  EXPECT_FALSE(q.Failed());
  EXPECT_EQ(q.Reserve(*d, 10, true), AnswerQueue::Fit::counted);
  q.Done(*d);
  EXPECT_EQ(HttpAnswerBytesHeld(), 0);
}

}  // namespace
}  // namespace ephgate::net::internal
