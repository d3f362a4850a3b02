#include "utils/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ephgate::utils {
namespace {

struct UnescapeCase {
  std::string in;
  int mode;
  std::string want;
  std::string err;  // empty: no error
};
void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in) << " mode " << c.mode; }

class UnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, DecodesOrFailsWithTheEscape) {
  const UnescapeCase& c = GetParam();
  auto [out, err] = UnescapeEx(c.in, c.mode);
  if (c.err.empty()) {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnescapeTest,
                         ::testing::Values(UnescapeCase{"a%20b+c", 3, "a b c", ""},
                                           UnescapeCase{"a%20b+c", 1, "a b+c", ""},
                                           UnescapeCase{"a%20b+c", 0, "a b+c", ""},
                                           UnescapeCase{"plain", 3, "plain", ""}, UnescapeCase{"", 3, "", ""},
                                           UnescapeCase{"a+b", 3, "a b", ""}, UnescapeCase{"a+b", 2, "a+b", ""},
                                           UnescapeCase{"%41%4a%4A%e4%b8%ad", 1, "AJJ中", ""},
                                           UnescapeCase{"%00x", 1, std::string("\0x", 2), ""},
                                           UnescapeCase{"user:p%40ss@host", 3, "user:p@ss@host", ""},
                                           UnescapeCase{"%zz1", 3, "", "invalid URL escape \"%zz\""},
                                           UnescapeCase{"abc%4", 3, "", "invalid URL escape \"%4\""},
                                           UnescapeCase{"abc%", 1, "", "invalid URL escape \"%\""},
                                           UnescapeCase{"%20%g0", 3, "", "invalid URL escape \"%g0\""},
                                           // The escape text is quoted with backslash escapes for what does not print.
                                           UnescapeCase{"%\"\\", 3, "", "invalid URL escape \"%\\\"\\\\\""},
                                           UnescapeCase{"%\n1", 3, "", "invalid URL escape \"%\\n1\""},
                                           UnescapeCase{"%\x01x", 3, "", "invalid URL escape \"%\\x01x\""},
                                           UnescapeCase{"%\xff", 3, "", "invalid URL escape \"%\\xff\""},
                                           UnescapeCase{"%é", 3, "", "invalid URL escape \"%é\""},
                                           UnescapeCase{"%\xc2\xa0", 3, "", "invalid URL escape \"%\\u00a0\""},
                                           UnescapeCase{"%中", 3, "", "invalid URL escape \"%\\xe4\\xb8\""}));

TEST(Url, QueryUnescapeIsModeThree) {
  auto [out, err] = QueryUnescape("mount%2Fpoint+1");
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "mount/point 1");
  auto [bad, err2] = QueryUnescape("%");
  EXPECT_TRUE(err2);
  EXPECT_EQ(bad, "");
}

}  // namespace
}  // namespace ephgate::utils
