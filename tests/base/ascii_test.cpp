#include "base/ascii.h"

#include <gtest/gtest.h>

namespace ephgate {
namespace {

TEST(Ascii, HexDigitValueOfEveryByte) {
  for (int b = 0; b < 256; b++) {
    const char c = char(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = b - '0';
    if (c >= 'a' && c <= 'f') want = b - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << b;
    if (want >= 0) EXPECT_EQ(HexDigitValue(kHexUpper[want]), want);
    if (want >= 0) EXPECT_EQ(HexDigitValue(kHexLower[want]), want);
  }
}

// Only A-Z fold: other bytes, UTF-8 sequences included, stay as they are.
TEST(Ascii, FoldTable) {
  EXPECT_EQ(AsciiLower("Content-TYPE: Ä@[`{"), "content-type: Ä@[`{");
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Upgrade", "upgrade", true},
      {"UPGRADE", "upgrade", true},
      {"upgrade", "upgrades", false},
      {"", "", true},
      {"@", "`", false},
      {"[", "{", false},
      {"Ä", "ä", false},
      {"Ä", "Ä", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(AsciiHasPrefixFold("Basic dXNlcg==", "basic "));
  EXPECT_TRUE(AsciiHasPrefixFold("BEARER x", "bearer "));
  EXPECT_FALSE(AsciiHasPrefixFold("Basi", "basic "));
  EXPECT_FALSE(AsciiHasPrefixFold("Basicx", "basic "));
}

}  // namespace
}  // namespace ephgate
