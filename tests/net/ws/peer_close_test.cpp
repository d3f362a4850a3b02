// A peer's close frame as our server connections answer it: what the peer
// sent before its close is answered first (the connection reads one message
// ahead of its reader, the close among them), and the close is answered with
// the peer's code when that code may be sent, else with 1002.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/ws/conn.h"
#include "net/ws/ends_server.h"
#include "net/ws/peer.h"
#include "tasks/poll_until.h"

namespace ephgate::net {
namespace {

using testutil::PollUntil;
using wstest::StalledWsClient;

constexpr const char* kCloserOrigin = "http://peer.test";
using peerFrame = std::pair<int, std::string>;  // opcode, payload

// A server whose connections send every message back, with Write (waits
// until written) or with Post (queued).
struct EchoServer : WsEndsServer {
  explicit EchoServer(bool post)
      : WsEndsServer(WsLimits{}, {}, [post](const WsConnPtr& c, const WsConn::Frame& f) {
          if (post) {
            (void)c->Post(f.type, std::make_shared<const Bytes>(f.payload));
          } else {
            (void)SendWsMessage(c, f.type, f.payload);
          }
        }) {}
};

std::string closePayload(int code) { return {char(code >> 8), char(code & 0xff)}; }
int closeCode(const std::string& payload) {
  return payload.size() >= 2 ? (uint8_t(payload[0]) << 8) | uint8_t(payload[1]) : 0;
}

struct BeforeCloseCase {
  const char* name;
  bool post;                                          // the server answers with Post, else with Write
  std::vector<std::pair<uint8_t, std::string>> sent;  // first byte and payload of each frame
  std::vector<peerFrame> answers;                     // before the close reply
  bool anyOrder = false;                              // in any order (else as listed)
};

void PrintTo(const BeforeCloseCase& c, std::ostream* os) { *os << c.name; }

class ConcurrencyWsPeerClose : public ::testing::TestWithParam<BeforeCloseCase> {};

// The frames and a close frame in one send right after the handshake, so
// that the server reads the close while its reader still handles what came
// before: the answers come first, then the close reply (1000), then nothing.
// Rounds of it, as the order rests on when the reader gets there. A ping
// read before a message (or inside it) has its pong before the message's
// answer; one read after it, in either order.
TEST_P(ConcurrencyWsPeerClose, WhatCameBeforeTheCloseIsAnsweredFirst) {
  const BeforeCloseCase& tc = GetParam();
  EchoServer s(tc.post);
  std::string burst;
  for (const auto& [head, payload] : tc.sent) burst += StalledWsClient::MaskedFrame(head, payload);
  burst += StalledWsClient::MaskedFrame(0x88, closePayload(1000));
  std::vector<peerFrame> want = tc.answers;
  if (tc.anyOrder) std::sort(want.begin(), want.end());
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    StalledWsClient c;
    ASSERT_TRUE(c.Open(s.Port(), "/", kCloserOrigin));
    ASSERT_TRUE(c.SendBytes(burst));
    auto [frames, rest] = c.ReadFramesToEnd();
    EXPECT_TRUE(c.Ended()) << "round " << round;
    EXPECT_EQ(rest, 0u) << "round " << round;
    ASSERT_FALSE(frames.empty()) << "round " << round;
    ASSERT_EQ(frames.back().first, 8) << "round " << round << ": no close reply last";
    EXPECT_EQ(closeCode(frames.back().second), 1000) << "round " << round;
    std::vector<peerFrame> got(frames.begin(), frames.end() - 1);
    if (tc.anyOrder) std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "round " << round;
  }
  EXPECT_TRUE(PollUntil([&] { return s.Ends().size() == size_t(kRounds); })) << s.Ends().size();
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ConcurrencyWsPeerClose,
    ::testing::Values(BeforeCloseCase{"TextWrite", false, {{0x81, "a"}}, {{1, "a"}}},
                      BeforeCloseCase{"TextPost", true, {{0x81, "a"}}, {{1, "a"}}},
                      BeforeCloseCase{"TwoTexts", true, {{0x81, "a"}, {0x81, "b"}}, {{1, "a"}, {1, "b"}}},
                      BeforeCloseCase{"PingThenText", false, {{0x89, "p"}, {0x81, "a"}}, {{10, "p"}, {1, "a"}}},
                      BeforeCloseCase{"TextThenPing", true, {{0x81, "a"}, {0x89, "p"}}, {{1, "a"}, {10, "p"}}, true},
                      BeforeCloseCase{
                          "PingInsideText", false, {{0x01, "a"}, {0x89, "p"}, {0x80, "b"}}, {{10, "p"}, {1, "ab"}}},
                      BeforeCloseCase{"PingAlone", false, {{0x89, "p"}}, {{10, "p"}}}),
    [](const ::testing::TestParamInfo<BeforeCloseCase>& i) { return std::string(i.param.name); });

struct CloseCodeCase {
  const char* name;
  std::string payload;  // of the peer's close frame
  int reply;            // the code of the close reply
};

void PrintTo(const CloseCodeCase& c, std::ostream* os) { *os << c.name; }

class ConcurrencyWsPeerCloseCode : public ::testing::TestWithParam<CloseCodeCase> {};

// A close code a peer may send is answered with itself (none with 1000) and
// ends the reader as a clean close; any other with 1002, which ends the
// reader with an error.
TEST_P(ConcurrencyWsPeerCloseCode, InvalidCodesAreAnsweredWith1002) {
  const CloseCodeCase& tc = GetParam();
  EchoServer s(false);
  StalledWsClient c;
  ASSERT_TRUE(c.Open(s.Port(), "/", kCloserOrigin));
  ASSERT_TRUE(c.SendBytes(StalledWsClient::MaskedFrame(0x81, "a") + StalledWsClient::MaskedFrame(0x88, tc.payload)));
  auto [frames, rest] = c.ReadFramesToEnd();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], peerFrame(1, "a"));
  ASSERT_EQ(frames[1].first, 8);
  EXPECT_EQ(closeCode(frames[1].second), tc.reply);
  ASSERT_TRUE(PollUntil([&] { return s.Ends().size() == 1; }));
  EXPECT_EQ(s.Ends()[0] == ErrEOF.Text(), tc.reply != 1002) << s.Ends()[0];
}

INSTANTIATE_TEST_SUITE_P(Codes, ConcurrencyWsPeerCloseCode,
                         ::testing::Values(CloseCodeCase{"None", "", 1000},
                                           CloseCodeCase{"Normal1000", closePayload(1000), 1000},
                                           CloseCodeCase{"GoingAway1001", closePayload(1001), 1001},
                                           CloseCodeCase{"WithReason1000", closePayload(1000) + "bye", 1000},
                                           CloseCodeCase{"Registered3000", closePayload(3000), 3000},
                                           CloseCodeCase{"Private4999", closePayload(4999), 4999},
                                           CloseCodeCase{"Above5000", closePayload(5000), 1002},
                                           CloseCodeCase{"Above65535", closePayload(65535), 1002},
                                           CloseCodeCase{"AboveWithReason5000", closePayload(5000) + "bye", 1002},
                                           CloseCodeCase{"NoStatus1005", closePayload(1005), 1002},
                                           CloseCodeCase{"Abnormal1006", closePayload(1006), 1002},
                                           CloseCodeCase{"Tls1015", closePayload(1015), 1002},
                                           CloseCodeCase{"Below999", closePayload(999), 1002},
                                           CloseCodeCase{"Reserved2999", closePayload(2999), 1002}),
                         [](const ::testing::TestParamInfo<CloseCodeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ephgate::net
