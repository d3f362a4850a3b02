// Hexadecimal dumps.
#include <gtest/gtest.h>

#include <string>

#include "value/tree/hex.h"

namespace ephgate::value {
namespace {

TEST(Hex, UpperCaseDigits) {
  const uint8_t b[] = {0x01, 0xAB, 0xFF, 0x00};
  EXPECT_EQ(Bin2Hex(b), "01ABFF00");
  std::string d = "x";
  Binary2Hex(std::string_view("\x10", 1), d);
  EXPECT_EQ(d, "x10");
}

}  // namespace
}  // namespace ephgate::value
