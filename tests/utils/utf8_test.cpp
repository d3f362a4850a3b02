#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ephgate::utils {
namespace {

struct TrimCase {
  std::string in;
  int64_t max;
  std::string want;
};
void PrintTo(const TrimCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in) << " max " << c.max; }

class TrimUtf8Test : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimUtf8Test, KeepsWholeValidCharactersWithinTheBudget) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(TrimUtf8Str(c.in, c.max), c.want);
  const Bytes in(c.in.begin(), c.in.end());
  EXPECT_EQ(TrimUtf8Buf(in, c.max), Bytes(c.want.begin(), c.want.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrimUtf8Test,
    ::testing::Values(TrimCase{"aé中", 4, "aé"}, TrimCase{"aé中", 5, "aé"}, TrimCase{"aé中", 6, "aé中"},
                      TrimCase{"aé中", 0, ""}, TrimCase{"aé中", -1, ""},
                      TrimCase{"a\x80"
                               "b",
                               10, "ab"},
                      TrimCase{"", 10, ""},
                      // The first character that does not fit ends the walk.
                      TrimCase{"中a", 2, ""},
                      // Overlong forms, surrogates, values above U+10FFFF and cut sequences are skipped.
                      TrimCase{"\xc0\x80x", 10, "x"}, TrimCase{"\xe0\x80\x80x", 10, "x"},
                      TrimCase{"\xed\xa0\x80x", 10, "x"}, TrimCase{"\xf4\x90\x80\x80x", 10, "x"},
                      TrimCase{"\xf5x", 10, "x"}, TrimCase{"x\xe4\xb8", 10, "x"}, TrimCase{"\xe4x\xad", 10, "x"},
                      TrimCase{"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", 10, "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
                      TrimCase{"\xef\xbf\xbd", 3, "\xef\xbf\xbd"}));

TEST(Utf8, DecodeRuneWidths) {
  const std::string s = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xff";
  size_t i = 0;
  std::u32string runes;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    ASSERT_GT(d.size, 0);
    runes.push_back(d.rune);
    i += size_t(d.size);
  }
  EXPECT_EQ(runes, std::u32string(U"aé中😀\uFFFD"));
  EXPECT_EQ(DecodeRune(s, s.size()).size, 0);
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  EXPECT_EQ(out, "aé中😀\xef\xbf\xbd");
  out.clear();
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace ephgate::utils
