// NMEA sentence record.
#include <gtest/gtest.h>

#include "gnss/nmea.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

const char* kGGA = "$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76";

TEST(NMEA, ParseChecksAndEncodes) {
  NMEA n;
  ASSERT_EQ(n.ParseText(std::string("  ") + kGGA + "\r\n"), 0);
  EXPECT_TRUE(n.IsOK);
  EXPECT_EQ(n.RawStr, kGGA);
  EXPECT_EQ(n.CheckSumStr, "76");
  EXPECT_EQ(n.Fields[0], "GPGGA");
  EXPECT_EQ(n.Fields[1], "092750.000");
  EXPECT_EQ(n.Fields[14], "");
  EXPECT_EQ(n.Encode(), kGGA);
}

TEST(NMEA, LowerCaseChecksumAndWrongChecksum) {
  NMEA n;
  std::string s = "$GPGGA,1,2,3,4,5,6,7,8,9,10,11,12,13,14*";
  std::string body = s.substr(1, s.size() - 2);
  uint8_t x = NMEA::CRC(body);
  char lower[3];
  snprintf(lower, sizeof lower, "%02x", x);
  ASSERT_EQ(n.ParseText(s + lower), 0);
  EXPECT_TRUE(n.IsOK);
  ASSERT_EQ(n.ParseText(s + "ZZ"), 0);
  EXPECT_FALSE(n.IsOK);
}

TEST(NMEA, FieldCounts) {
  NMEA n;
  // 14 fields: refused.
  EXPECT_EQ(n.ParseText("$A,1,2,3,4,5,6,7,8,9,10,11,12,13*00"), -1);
  EXPECT_EQ(n.RawStr, "$A,1,2,3,4,5,6,7,8,9,10,11,12,13*00");
  // 16 fields: parsed, the 16th is lost on output.
  ASSERT_EQ(n.ParseText("$A,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15*00"), 0);
  EXPECT_EQ(n.Encode().substr(0, 34), "$A,1,2,3,4,5,6,7,8,9,10,11,12,13,1");
  EXPECT_EQ(n.Encode().find(",15"), std::string::npos);
  // Not a sentence.
  EXPECT_EQ(n.ParseText("GPGGA,1*00"), -1);
  EXPECT_EQ(n.ParseText("$A*0"), -1);
  EXPECT_EQ(n.ParseText("$A,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15*0"), -1);
}

TEST(NMEA, ChecksumDigits) {
  NMEA n;
  n.Fields[0] = "\x0A";  // body XOR 0x0A
  EXPECT_EQ(n.Encode(), std::string("$\x0A,,,,,,,,,,,,,,*0A"));
  n.Fields[0] = "";
  EXPECT_EQ(n.Encode(), "$,,,,,,,,,,,,,,*00");
  EXPECT_EQ(NMEA::CRC(""), 0);
}

TEST(NMEA, UpdateUTCTime) {
  NMEA n;
  ASSERT_EQ(n.ParseText(kGGA), 0);
  n.UpdateUTCTime(Time::Date(2024, 3, 5, 8, 5, 9, 999000000, FixedZone("X", 3600)).In(UTC()));
  EXPECT_EQ(n.Fields[1], "070509");
  n.UpdateUTCTime(Time::Date(2024, 3, 5, 8, 5, 9, 0, UTC()));
  EXPECT_EQ(n.Fields[1], "080509");
  n.UpdateUTCTime();
  EXPECT_EQ(n.Fields[1].size(), 6u);
}

}  // namespace
