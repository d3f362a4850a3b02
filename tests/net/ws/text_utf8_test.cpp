// Text messages that are no UTF-8 end the connection with 1007, after the
// answers to the messages before them, also where Beast itself does not
// refuse them: a text whose last frame is empty and whose last character is
// cut (Beast then skips its end-of-message check, and would judge the next
// text's first bytes as that character's rest).
#include <gtest/gtest.h>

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
using textFrame = std::pair<int, std::string>;  // opcode, payload

struct TextCase {
  const char* name;
  std::vector<std::pair<uint8_t, std::string>> sent;  // first byte and payload of each frame
  std::vector<textFrame> answers;                     // before the close
  int close;                                          // the close frame's code
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ConcurrencyWsTextUtf8 : public ::testing::TestWithParam<TextCase> {};

// The frames, then a close 1000, in one send; the server sends every message
// back. What comes back: the answers, then the close frame, then nothing;
// the reader ends with an error where the close is not the reply to ours.
TEST_P(ConcurrencyWsTextUtf8, CutCharactersClose1007) {
  const TextCase& tc = GetParam();
  WsEndsServer s(WsLimits{}, {},
                 [](const WsConnPtr& c, const WsConn::Frame& f) { (void)SendWsMessage(c, f.type, f.payload); });
  StalledWsClient c;
  ASSERT_TRUE(c.Open(s.Port(), "/", "http://peer.test"));
  std::string burst;
  for (const auto& [head, payload] : tc.sent) burst += StalledWsClient::MaskedFrame(head, payload);
  burst += StalledWsClient::MaskedFrame(0x88, std::string("\x03\xe8", 2));
  ASSERT_TRUE(c.SendBytes(burst));
  auto [frames, rest] = c.ReadFramesToEnd();
  EXPECT_TRUE(c.Ended());
  EXPECT_EQ(rest, 0u);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().first, 8) << "no close last";
  const std::string& code = frames.back().second;
  ASSERT_GE(code.size(), 2u);
  EXPECT_EQ((uint8_t(code[0]) << 8) | uint8_t(code[1]), tc.close);
  EXPECT_EQ(std::vector<textFrame>(frames.begin(), frames.end() - 1), tc.answers);
  ASSERT_TRUE(PollUntil([&] { return s.Ends().size() == 1; }));
  EXPECT_EQ(s.Ends()[0] == ErrEOF.Text(), tc.close == 1000) << s.Ends()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConcurrencyWsTextUtf8,
    ::testing::Values(
        TextCase{"CutByAnEmptyLastFrame", {{0x81, "a"}, {0x01, "\xe2\x82"}, {0x80, ""}, {0x81, "b"}}, {{1, "a"}}, 1007},
        TextCase{"ItsRestInTheNextText", {{0x01, "x\xe2"}, {0x80, ""}, {0x81, "\x82\xac"}}, {}, 1007},
        TextCase{"CutInItsLastFrame", {{0x81, "a"}, {0x01, "\xe2"}, {0x80, "\x82"}}, {{1, "a"}}, 1007},
        TextCase{"WholeAcrossFrames",
                 {{0x01, "\xe2"}, {0x00, "\x82"}, {0x80, "\xac"}, {0x80, ""}},
                 {{1, "\xe2\x82\xac"}},
                 1002},
        TextCase{"WholeThenAnEmptyLastFrame",
                 {{0x01, "\xe2\x82\xac"}, {0x80, ""}, {0x81, "b"}},
                 {{1, "\xe2\x82\xac"}, {1, "b"}},
                 1000},
        TextCase{"BinaryIsNotText", {{0x02, "\xe2"}, {0x80, ""}, {0x81, "b"}}, {{2, "\xe2"}, {1, "b"}}, 1000}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ephgate::net
