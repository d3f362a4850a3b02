// The turns of an I/O thread: owners are served in the order they asked, a
// batch at a time with the thread's other work between batches, so that
// owners that queue themselves again at every turn cannot keep the rest of
// the thread's work (the poller's reports among it) waiting behind them.
#include "net/http/turn_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace ephgate::net::internal {
namespace {

// An owner that notes its turns in a shared log.
struct Owner {
  Owner(int i, std::vector<int>* log) : id(i), log(log) {}
  static void run(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->log->push_back(o->id);
    if (o->onTurn) o->onTurn();
  }
  int id;
  std::vector<int>* log;
  std::function<void()> onTurn;
  Turn turn{&Owner::run, this};
};

constexpr int kOther = -1;  // other work of the thread, in the log

TEST(HttpTurnQueue, EveryOwnerOnceBeforeAnyTwiceAndOtherWorkBetweenBatches) {
  boost::asio::io_context io(1);
  TurnQueue q(io.get_executor());
  std::vector<int> log;
  const int owners = static_cast<int>(TurnQueue::kBatch) * 3 + 5;
  const int rounds = 3;
  std::vector<std::shared_ptr<Owner>> all;
  for (int i = 0; i < owners; i++) {
    auto o = std::make_shared<Owner>(i, &log);
    // Each queues itself again at its turn, as a kept-alive connection whose
    // answer went out at once does, until it had its rounds.
    o->onTurn = [&q, o = o.get(), &log, rounds, &all] {
      int seen = 0;
      for (int id : log) seen += id == o->id;
      if (seen < rounds) q.Push(o->turn, all[static_cast<size_t>(o->id)]);
    };
    all.push_back(o);
  }
  for (auto& o : all) q.Push(o->turn, o);
  EXPECT_EQ(q.Size(), static_cast<size_t>(owners));
  // Other work that keeps coming, as the poller's reports do: it must get
  // its turn after every batch, not after the queue has run dry.
  std::function<void()> other = [&] {
    log.push_back(kOther);
    if (q.Size() > 0) boost::asio::post(io, other);
  };
  boost::asio::post(io, other);
  io.run();

  EXPECT_EQ(q.Size(), 0u);
  std::vector<int> turns;
  size_t run = 0, longest = 0;
  for (int id : log) {
    if (id == kOther) {
      run = 0;
      continue;
    }
    turns.push_back(id);
    longest = std::max(longest, ++run);
  }
  EXPECT_LE(longest, TurnQueue::kBatch) << "a batch ran longer than its bound";
  // First in, first out: round after round, each owner in the order of the
  // first, none served a second time before all were served once.
  ASSERT_EQ(turns.size(), static_cast<size_t>(owners * rounds));
  for (size_t i = 0; i < turns.size(); i++) EXPECT_EQ(turns[i], static_cast<int>(i % owners)) << "turn " << i;
  // Each queue held its owners until their turns, and let go of them after.
  for (auto& o : all) {
    EXPECT_FALSE(o->turn.Queued());
    o->onTurn = nullptr;  // (it held the table of owners)
    EXPECT_EQ(o.use_count(), 1);
  }
}

TEST(HttpTurnQueue, ATurnThatThrowsDoesNotStopTheOthers) {
  boost::asio::io_context io(1);
  TurnQueue q(io.get_executor());
  std::vector<int> log;
  std::vector<std::shared_ptr<Owner>> all;
  for (int i = 0; i < 3; i++) all.push_back(std::make_shared<Owner>(i, &log));
  all[1]->onTurn = [] { throw std::runtime_error("turn failed"); };
  for (auto& o : all) q.Push(o->turn, o);
  // The I/O threads run their context again after a handler threw.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::runtime_error&) {
      io.restart();
    }
  }
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.Size(), 0u);
  for (auto& o : all) EXPECT_EQ(o.use_count(), 1);
}

}  // namespace
}  // namespace ephgate::net::internal
