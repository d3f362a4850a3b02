// The answer queue by itself: what a handler's flushes take from the counts
// comes back however they end, a flush beyond the bounds waits for the
// earlier ones and then for itself, and a failed connection wakes every wait.
#include "net/http/answer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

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
  q.Reset("");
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
    q.Reset("");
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
  q.Reset("");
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
  q.Reset("");
  EXPECT_FALSE(q.Failed());
  EXPECT_EQ(q.Reserve(*d, 10, true), AnswerQueue::Fit::counted);
  q.Done(*d);
  EXPECT_EQ(HttpAnswerBytesHeld(), 0);
}

// One address holds at most an eighth of a pool, in all its answers; another
// address, a peer the per-address bounds exempt and the other pool are not
// touched by it.
TEST(ConcurrencyAnswerQueue, OnePeerHoldsAShareOfEachPool) {
  Bounds b({100000, 8000, 16000});
  struct Answer {
    const char* peer;
    bool files;
    int64_t n;
    AnswerQueue::Fit want;
  };
  // Held in this order, none given back until the end.
  const Answer answers[] = {
      {"192.0.2.1", false, 600, AnswerQueue::Fit::counted},
      {"192.0.2.1", false, 600, AnswerQueue::Fit::wait},  // 1200 > 8000 / 8
      {"192.0.2.1", false, 400, AnswerQueue::Fit::counted},
      {"192.0.2.2", false, 1000, AnswerQueue::Fit::counted},
      {"", false, 5000, AnswerQueue::Fit::counted},  // exempt: the budget alone
      {"", false, 1500, AnswerQueue::Fit::wait},     // beyond the budget
      {"192.0.2.1", true, 2000, AnswerQueue::Fit::counted},
      {"192.0.2.1", true, 1, AnswerQueue::Fit::wait},  // 16000 / 8 of the file answers
  };
  std::vector<std::unique_ptr<AnswerQueue>> qs;
  std::vector<std::unique_ptr<Piece>> pcs;
  for (const Answer& a : answers) {
    SCOPED_TRACE(std::string(a.peer) + " " + std::to_string(a.n));
    qs.push_back(std::make_unique<AnswerQueue>());
    pcs.push_back(piece());
    qs.back()->Reset(a.peer);
    if (a.files) qs.back()->CountAsFiles();
    EXPECT_EQ(qs.back()->Reserve(*pcs.back(), a.n, true), a.want);
  }
  EXPECT_EQ(HttpAnswerBytesHeld(), 600 + 400 + 1000 + 5000);
  EXPECT_EQ(HttpFileAnswerBytesHeld(), 2000);
  // A chunk of a file counts with the file answers, within the share too.
  EXPECT_FALSE(qs[6]->HoldChunk(1));
  AnswerQueue other;
  other.Reset("192.0.2.3");
  EXPECT_TRUE(other.HoldChunk(2000));
  EXPECT_EQ(HttpFileAnswerBytesHeld(), 4000);
  other.GiveChunk();
  for (size_t i = 0; i < qs.size(); i++) qs[i]->Done(*pcs[i]);
  EXPECT_EQ(HttpAnswerBytesHeld(), 0);
  EXPECT_EQ(HttpFileAnswerBytesHeld(), 0);
  // Given back, the share is whole again.
  EXPECT_EQ(qs[0]->Reserve(*pcs[0], 1000, true), AnswerQueue::Fit::counted);
  qs[0]->Done(*pcs[0]);
}

}  // namespace
}  // namespace ephgate::net::internal
