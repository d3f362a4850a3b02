#include "utils/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace ephgate;

namespace {

TEST(Base64, EncodeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {":", "Og=="}, {"u:", "dTo="}, {"user:pass", "dXNlcjpwYXNz"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::Base64Encode(in), want) << in;
}

// Fill optional and of any length; nothing outside the alphabet, no lone
// last character; unused low bits of the last character not checked.
TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"=", true, ""},
      {"QQ==", true, "A"},
      {"QQ", true, "A"},
      {"QQ=====", true, "A"},
      {"QR==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJDRA", true, "ABCD"},
      {"//79", true, "\xff\xfe\xfd"},
      {"YWxpY2U6czNjcjpldA==", true, "alice:s3cr:et"},
      {"Q", false, ""},
      {"QUJDR", false, ""},
      {"QQ=A", false, ""},
      {"Q=Q=", false, ""},
      {" QQ==", false, ""},
      {"QQ== ", false, ""},
      {"Q Q=", false, ""},
      {"QQ\n", false, ""},
      {"-_8=", false, ""},
      {std::string("QQ\0=", 4), false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(utils::Base64Decode(c.in, out), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Base64, RoundTripEveryLengthAndLongInput) {
  std::string s;
  for (int n = 0; n < 70; n++) {
    std::string back;
    ASSERT_TRUE(utils::Base64Decode(utils::Base64Encode(s), back)) << n;
    EXPECT_EQ(back, s) << n;
    s.push_back(char(n * 37 + 11));
  }
  // Longer than one of the pieces handed to OpenSSL.
  std::string big(3 * (size_t(1) << 20) + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 + i / 7);
  const std::string enc = utils::Base64Encode(big);
  EXPECT_EQ(enc.size(), (big.size() + 2) / 3 * 4);
  std::string back;
  ASSERT_TRUE(utils::Base64Decode(enc, back));
  EXPECT_EQ(back, big);
}

}  // namespace
