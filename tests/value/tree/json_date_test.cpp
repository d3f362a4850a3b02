// JSON date texts and the instants of date-time nodes.
#include <gtest/gtest.h>

#include <cstdint>

#include "value/tree/json_date.h"

namespace ephgate::value {
namespace {

TEST(UnixNano, WholeRangeRoundTrips) {
  for (int64_t ns : {INT64_MIN, INT64_MIN + 1, int64_t(-1), int64_t(0), int64_t(1), int64_t(-1500000000), INT64_MAX}) {
    const Time t = TimeFromUnixNano(ns);
    EXPECT_EQ(t.UnixNano(), ns) << ns;
    EXPECT_GE(t.Nanosecond(), 0);
    EXPECT_LT(t.Nanosecond(), 1000000000);
  }
}

TEST(JsonDateText, Forms) {
  struct Case {
    const char* text;
    int64_t ns;       // when ok
    const char* err;  // "" when ok
  } cases[] = {
      {"/Date(1600000000123)/", 1600000000123000000, ""},  // milliseconds kept
      {"Date(999999999)", 999999999000000000, ""},         // nine digits: seconds
      {"Date(1600000000)", 1600000000000000, ""},          // ten digits: milliseconds
      {"/Date(1600000000123+0800)/", 1600000000123000000, ""},
      {"/Date(1600000000123-0130)/", 1600000000123000000, ""},
      {"/Date()/", 0, "invalidate json dateTime format"},
      {"Date(5", 0, "invalidate json dateTime format"},
      {"/Date(12a)/", 0, "invalidate json dateTime format"},
      {"/Date(5)", 0, "invalidate json dateTime format"},
      {"/Date(-5)/", 0, "cannot parse int64 from empty string"},
      // The writer's form of instants before 1970: '-' and ten or more digits.
      {"/Date(-0000000001)/", -1000000, ""},
      {"Date(-1600000000123)", -1600000000123000000, ""},
      {"/Date(-9223372036854)/", -9223372036854000000, ""},
      {"/Date(-000000001)/", 0, "cannot parse int64 from empty string"},  // nine digits
      {"/Date(-00000000x1)/", 0, "cannot parse int64 from empty string"},
      {"/Date(-0000000001-0800)/", 0, "cannot parse int64 from empty string"},
      {"/Date(--0000000001)/", 0, "cannot parse int64 from empty string"},
      {"/Date(-9223372036855)/", 0, "invalidate json dateTime format"},
      {"/Date(1600000000+8)/", 0, "invalidate json dateTime format"},
      {"/Date(1600000000+xy)/", 0, "invalidate json dateTime format"},
      {"/Date(12x+0800)/", 0, "unparsed tail left after parsing int64 form \"12x\": \"x\""},
      // Instants beyond 64-bit nanoseconds stay texts.
      {"/Date(99999999999999999)/", 0, "invalidate json dateTime format"},
      {"/Date(9223372036854775807)/", 0, "invalidate json dateTime format"},
      {"/Date(99999999999999999999)/", 0, "invalidate json dateTime format"},
      {"date(5)", 0, "invalidate json dateTime format"},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParserJsonTime(c.text);
    if (*c.err) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Text(), c.err) << c.text;
      int64_t ns;
      EXPECT_FALSE(ParseJsonTimeNs(c.text, ns)) << c.text;
    } else {
      ASSERT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(t.UnixNano(), c.ns) << c.text;
      EXPECT_EQ(t.Location(), Local());
    }
  }
  EXPECT_EQ(ParserJsonTime("x").second, ErrJsonDateTime);
}

}  // namespace
}  // namespace ephgate::value
