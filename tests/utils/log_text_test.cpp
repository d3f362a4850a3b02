#include "utils/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ephgate::utils {
namespace {

TEST(LogText, EscapesWhatCouldForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain /path?a=1", "plain /path?a=1"},
      {"x\r\n[INFO] FORGED", "x\\r\\n[INFO] FORGED"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"中文", "中文"},
      {"bad \xff\xc3 utf8", "bad \\xff\\xc3 utf8"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.in), c.out) << c.in;
}

TEST(LogText, CutsLongTextsAndSaysTheirLength) {
  EXPECT_EQ(LogText(std::string(300, 'a')), std::string(256, 'a') + "...(300 bytes)");
  EXPECT_EQ(LogText("abcdef", 3), "abc...(6 bytes)");
  EXPECT_EQ(LogText("abc", 3), "abc");
  // A character that would cross the bound is left out whole.
  EXPECT_EQ(LogText("ab中", 4), "ab...(5 bytes)");
  // The bound is of the original bytes, so a text of escapes stays within a few times it.
  std::string lf(1 << 20, '\n');
  EXPECT_EQ(LogText(lf).size(), 2 * kLogTextLimit + std::string("...(1048576 bytes)").size());
}

TEST(LogText, TheBeginningOfALongerText) {
  EXPECT_EQ(LogText("abcdef", 3, 100), "abc...(100 bytes)");
  EXPECT_EQ(LogText("ab", 3, 100), "ab...(100 bytes)") << "the rest is left out though the beginning fits";
  EXPECT_EQ(LogText("abc", 3, 3), "abc");
}

}  // namespace
}  // namespace ephgate::utils
