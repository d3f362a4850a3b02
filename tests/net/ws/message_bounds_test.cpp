// The bounds on what WebSocket peers send: a message completes within its
// deadline, and the incomplete messages of all connections together stay
// within the process's budget; what they hold is given back on every end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ws/conn.h"
#include "net/ws/ends_server.h"
#include "net/ws/peer.h"
#include "tasks/poll_until.h"

namespace ephgate::net {
namespace {

using testutil::PollUntil;
using wstest::StalledWsClient;

constexpr const char* kPeerOrigin = "http://peer.test";
constexpr uint8_t kTextFirst = 0x01, kContinuation = 0x00, kLast = 0x80;

// A server whose connections answer each message with its size and keep
// why their reads ended.
struct SizeServer : WsEndsServer {
  explicit SizeServer(const WsLimits& limits)
      : WsEndsServer(limits, {}, [](const WsConnPtr& c, const WsConn::Frame& f) {
          (void)SendWsMessage(c, WsTextMessage, std::to_string(f.payload.size()));
        }) {}
};

// Sets the process's budget for a test and puts the default back.
struct BudgetFor {
  explicit BudgetFor(int64_t bytes) { SetWsMessageBudget(bytes); }
  ~BudgetFor() { SetWsMessageBudget(int64_t(256) * 1024 * 1024); }
};

// A message in fragments comes back whole, counted in the budget while its
// last fragment has not come and given back after; and so when its peer
// leaves before that.
TEST(ConcurrencyWsMessageBounds, FragmentsAreCountedUntilTheMessageEnds) {
  SizeServer s(WsLimits{});
  const std::string part(100 * 1024, 'p');
  for (const bool complete : {true, false}) {
    StalledWsClient c;
    ASSERT_TRUE(c.Open(s.Port(), "/", kPeerOrigin));
    ASSERT_TRUE(c.SendFrame(kTextFirst, part));
    ASSERT_TRUE(c.SendFrame(kContinuation, part));
    ASSERT_TRUE(PollUntil([&] { return WsMessageBytesHeld() == int64_t(2 * part.size()); })) << WsMessageBytesHeld();
    if (complete) {
      ASSERT_TRUE(c.SendFrame(kLast | kContinuation, "end"));
      auto [texts, code] = c.ReadTexts(1);
      ASSERT_EQ(texts, std::vector<std::string>{std::to_string(2 * part.size() + 3)}) << code;
    } else {
      c.Abandon();
    }
    EXPECT_TRUE(PollUntil([] { return WsMessageBytesHeld() == 0; })) << WsMessageBytesHeld();
  }
}

// A message trickled out past its deadline closes its connection with 1008;
// what it held is given back.
TEST(ConcurrencyWsMessageBounds, MessageTrickledPastItsDeadlineClosesWith1008) {
  WsLimits limits;
  limits.message_timeout = 200 * Millisecond;
  SizeServer s(limits);
  StalledWsClient c;
  ASSERT_TRUE(c.Open(s.Port(), "/", kPeerOrigin));
  ASSERT_TRUE(c.SendFrame(kTextFirst, "start"));
  // A byte at a time until the server ends it (the count bounds a failure).
  int code = -2;
  for (int i = 0; i < 6000 && code == -2; ++i) {
    if (c.Readable(10))
      code = c.ReadToClose().second;
    else if (!c.SendFrame(kContinuation, "x"))
      break;
  }
  if (code == -2) code = c.ReadToClose().second;
  EXPECT_EQ(code, 1008);
  ASSERT_TRUE(PollUntil([&] { return s.Ends().size() == 1; }));
  EXPECT_EQ(s.Ends()[0], "message timeout");
  EXPECT_TRUE(PollUntil([] { return WsMessageBytesHeld() == 0; })) << WsMessageBytesHeld();
}

// Incomplete messages of many connections: the one whose bytes pass the
// budget is closed with 1009; the others go on and complete theirs, and the
// budget is back to 0 after.
TEST(ConcurrencyWsMessageBounds, IncompleteMessagesPastTheBudgetClose1009) {
  const std::string part(200 * 1024, 'b');
  constexpr int kHeld = 5;  // fit in the budget
  BudgetFor budget(int64_t(kHeld * part.size() + part.size() / 2));
  SizeServer s(WsLimits{});
  std::vector<std::unique_ptr<StalledWsClient>> cs;
  for (int i = 0; i <= kHeld; ++i) {
    cs.push_back(std::make_unique<StalledWsClient>());
    ASSERT_TRUE(cs.back()->Open(s.Port(), "/", kPeerOrigin));
    ASSERT_TRUE(cs.back()->SendFrame(kTextFirst, part));
    if (i < kHeld) {
      ASSERT_TRUE(PollUntil([&] { return WsMessageBytesHeld() == int64_t((i + 1) * part.size()); }))
          << WsMessageBytesHeld();
    }
  }
  EXPECT_EQ(cs.back()->ReadToClose().second, 1009);
  ASSERT_TRUE(PollUntil([&] { return s.Ends().size() == 1; }));
  EXPECT_EQ(s.Ends()[0], "incomplete messages over budget");
  EXPECT_TRUE(PollUntil([&] { return WsMessageBytesHeld() == int64_t(kHeld * part.size()); })) << WsMessageBytesHeld();
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(cs[size_t(i)]->SendFrame(kLast | kContinuation, "end"));
    auto [texts, code] = cs[size_t(i)]->ReadTexts(1);
    EXPECT_EQ(texts, std::vector<std::string>{std::to_string(part.size() + 3)}) << i << " " << code;
  }
  EXPECT_TRUE(PollUntil([] { return WsMessageBytesHeld() == 0; })) << WsMessageBytesHeld();
  EXPECT_EQ(s.Ends().size(), 1u);
}

}  // namespace
}  // namespace ephgate::net
