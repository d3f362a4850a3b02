#include "utils/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace ephgate::utils {
namespace {

struct EscCase {
  std::string in, sql, simple, full;
};
void PrintTo(const EscCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class EscapeTest : public ::testing::TestWithParam<EscCase> {};

TEST_P(EscapeTest, AllThreeEscapers) {
  const EscCase& c = GetParam();
  EXPECT_EQ(EscapeSQLStr(c.in), c.sql);
  EXPECT_EQ(EscapeJsonStrSimple(c.in), c.simple);
  EXPECT_EQ(EscapeJsonStr(c.in), c.full);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(EscCase{"", "", "", ""}, EscCase{"plain text", "plain text", "plain text", "plain text"},
                      EscCase{"it's a\\b", "it''s a\\\\b", "it's a\\\\b", "it's a\\\\b"},
                      EscCase{"\b\t\n\f\r\"", "\b\t\n\f\r\"", "\\b\\t\\n\\f\\r\\\"", "\\b\\t\\n\\f\\r\\\""},
                      // Control characters without a short form become \u00XX, so the text stays valid JSON.
                      EscCase{std::string("\x00\x01\x1f", 3), std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001F",
                              "\\u0000\\u0001\\u001F"},
                      EscCase{"\x7f", "\x7f", "\x7f", "\x7f"}, EscCase{"é", "é", "é", "é"},
                      EscCase{"\xc2\xa0\xc3\xbf", "\xc2\xa0\xc3\xbf", "\xc2\xa0\xc3\xbf",
                              "\xc2\xa0\xc3\xbf"},  // up to U+00FF kept
                      EscCase{"中", "中", "中", "\\u4E2D"}, EscCase{"\xc4\x80", "\xc4\x80", "\xc4\x80", "\\u0100"},
                      EscCase{"😀", "😀", "😀", "\\uD83D\\uDE00"},
                      EscCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\\uDBFF\\uDFFF"},
                      // Invalid bytes count as U+FFFD, one per byte.
                      EscCase{"a\xff", "a\xef\xbf\xbd", "a\xef\xbf\xbd", "a\\uFFFD"},
                      EscCase{"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "\\uFFFD\\uFFFD"},
                      EscCase{"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
                              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\\uFFFD\\uFFFD\\uFFFD"},
                      EscCase{"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd", "\\uFFFD"},
                      EscCase{"'\\'", "''\\\\''", "'\\\\'", "'\\\\'"}));

// No raw control character and no lone quote or backslash survives, whatever the input.
TEST(EscapeJson, OutputIsAlwaysAValidJsonStringBody) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  for (const std::string& out : {EscapeJsonStrSimple(all), EscapeJsonStr(all)}) {
    for (size_t i = 0; i < out.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(out[i]);
      ASSERT_GE(c, 0x20) << "raw control byte at " << i;
      if (c == '"') FAIL() << "unescaped quote at " << i;
      if (c == '\\') {
        ASSERT_LT(i + 1, out.size());
        const char e = out[i + 1];
        ASSERT_NE(std::string("btnfr\"\\u").find(e), std::string::npos) << "bad escape \\" << e;
        ++i;
      }
    }
  }
}

TEST(EscapeJson, AppendFormsAddToTheBuffer) {
  std::string out = "{\"k\":\"";
  AppendEscapeJsonStr(out, "a\"中");
  out += "\",\"s\":\"";
  AppendEscapeJsonStrSimple(out, "b\n中");
  out += "\"}";
  EXPECT_EQ(out, "{\"k\":\"a\\\"\\u4E2D\",\"s\":\"b\\n中\"}");
}

}  // namespace
}  // namespace ephgate::utils
