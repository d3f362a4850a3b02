// Times, durations and zones: text forms, calendar arithmetic, local rules
// across daylight saving changes (Europe/Berlin) and saturation at the edges.
#include "base/time.h"
#include "base/zone_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

namespace ephgate {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The suite's local zone is Europe/Berlin, also when run outside CTest.
class BerlinZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};
const auto* const kBerlin = ::testing::AddGlobalTestEnvironment(new BerlinZone);

const char* const kDefault = "2006-01-02 15:04:05.999999999 -0700 MST";

// ---------------- Duration ----------------

TEST(DurationTest, StringMatchesGo) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200 * 1000, "2.2ms"},
      {100 * 1000000LL, "100ms"},
      {3300 * 1000000LL, "3.3s"},
      {-1500 * 1000000LL, "-1.5s"},
      {120 * 1000000000LL, "2m0s"},
      {(4 * 60 + 5) * 1000000000LL, "4m5s"},
      {(4 * 60 + 5) * 1000000000LL + 1000000, "4m5.001s"},
      {(5 * 3600 + 6 * 60 + 7) * 1000000000LL + 1000000, "5h6m7.001s"},
      {(3600 + 2 * 60 + 3) * 1000000000LL + 500000000, "1h2m3.5s"},
      {8 * 60 * 1000000000LL + 1, "8m0.000000001s"},
      {3600 * 1000000000LL, "1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.text) << c.ns;
}

TEST(DurationTest, ParseDurationAccepts) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * Second.Nanoseconds()},
      {"30s", 30 * Second.Nanoseconds()},
      {"1478s", 1478 * Second.Nanoseconds()},
      {"-5s", -5 * Second.Nanoseconds()},
      {"+5s", 5 * Second.Nanoseconds()},
      {"-0s", 0},
      {"5.0s", 5 * Second.Nanoseconds()},
      {"5.6s", 5600 * Millisecond.Nanoseconds()},
      {"5.s", 5 * Second.Nanoseconds()},
      {".5s", 500 * Millisecond.Nanoseconds()},
      {"1.004s", 1004 * Millisecond.Nanoseconds()},
      {"100.00100s", 100001 * Millisecond.Nanoseconds()},
      {"10ns", 10},
      {"11us", 11000},
      {"12\u00b5s", 12000},  // micro sign
      {"12\u03bcs", 12000},  // Greek mu
      {"13ms", 13 * Millisecond.Nanoseconds()},
      {"14s", 14 * Second.Nanoseconds()},
      {"15m", 15 * Minute.Nanoseconds()},
      {"16h", 16 * Hour.Nanoseconds()},
      {"3h30m", (3 * Hour + 30 * Minute).Nanoseconds()},
      {"10.5s4m", (4 * Minute + 10500 * Millisecond).Nanoseconds()},
      {"-2m3.4s", -(2 * Minute + 3400 * Millisecond).Nanoseconds()},
      {"1h2m3s4ms5us6ns",
       (Hour + 2 * Minute + 3 * Second + 4 * Millisecond + 5 * Microsecond + 6 * Nanosecond).Nanoseconds()},
      {"39h9m14.425s", (39 * Hour + 9 * Minute + 14425 * Millisecond).Nanoseconds()},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * Minute.Nanoseconds()},
      {"9007199254740993ns", (int64_t(1) << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"0.100000000000000000000h", 6 * Minute.Nanoseconds()},
      {"0.830103483285477580700h", 49 * Minute.Nanoseconds() + 48 * Second.Nanoseconds() + 372539827},
  };
  for (const auto& c : cases) {
    auto [d, ok] = ParseDuration(c.text);
    EXPECT_TRUE(ok) << c.text;
    EXPECT_EQ(d.Nanoseconds(), c.ns) << c.text;
  }
}

TEST(DurationTest, ParseDurationRejects) {
  for (const char* text : {"",
                           "3",
                           "-",
                           "s",
                           ".",
                           "-.",
                           ".s",
                           "+.s",
                           "1d",
                           "\x85\x85",
                           "\xff"
                           "ff",
                           "1h 2m",
                           " 1s",
                           "1s ",
                           "5 m",
                           "1e3s",
                           "9223372036854775808ns",
                           "9223372036854775.808us",
                           "-9223372036854775809ns",
                           "2562047h47m16.854775808s",
                           "100000000000000000000000000000ns",
                           "3000000h"}) {
    auto [d, ok] = ParseDuration(text);
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(d, Duration()) << text;
  }
}

TEST(DurationTest, StringParsesBack) {
  for (int64_t ns : {int64_t(0), int64_t(1), int64_t(-1), int64_t(1500), int64_t(999999999), int64_t(3723500000000),
                     int64_t(-86400) * 1000000000, kMax, kMin}) {
    auto [d, ok] = ParseDuration(Duration(ns).String());
    EXPECT_TRUE(ok) << ns;
    EXPECT_EQ(d.Nanoseconds(), ns);
  }
}

TEST(DurationTest, ArithmeticSaturates) {
  EXPECT_EQ((Duration(kMax) + Nanosecond).Nanoseconds(), kMax);
  EXPECT_EQ((Duration(kMin) - Nanosecond).Nanoseconds(), kMin);
  EXPECT_EQ((Duration(kMin) + Duration(kMax)).Nanoseconds(), -1);
  EXPECT_EQ((Hour * 3000000).Nanoseconds(), kMax);
  EXPECT_EQ((Hour * -3000000).Nanoseconds(), kMin);
  EXPECT_EQ((Duration(kMin) * -1).Nanoseconds(), kMax);
  EXPECT_EQ((-Duration(kMin)).Nanoseconds(), kMax);
  EXPECT_EQ(Duration(kMin).Abs().Nanoseconds(), kMax);
  EXPECT_EQ(Duration(-5).Abs().Nanoseconds(), 5);
  EXPECT_EQ((Duration(kMin) / -1).Nanoseconds(), kMax);
  EXPECT_EQ(Duration(kMin) / Duration(-1), kMax);
  EXPECT_EQ((Second / 0).Nanoseconds(), 0);
  EXPECT_EQ(Second / Duration(0), 0);
  EXPECT_EQ(Hour / Minute, 60);
  Duration d = Second;
  d += Duration(kMax);
  EXPECT_EQ(d.Nanoseconds(), kMax);
}

TEST(DurationTest, ConversionsAndAccessors) {
  Duration d = Hour + 30 * Minute;
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5400);
  EXPECT_DOUBLE_EQ(Duration(1500 * 1000000LL).Seconds(), 1.5);
  EXPECT_EQ(Duration(1500 * 1000000LL).Milliseconds(), 1500);
  EXPECT_EQ(Duration(1500 * 1000000LL).Microseconds(), 1500000);
  EXPECT_EQ((d.ToChrono<int64_t, std::ratio<60>>().count()), 90);
  EXPECT_EQ(d.Chrono(), std::chrono::minutes(90));
}

TEST(DurationTest, TruncateAndRound) {
  struct Case {
    int64_t d, m, trunc, round;
  } cases[] = {
      {0, 1, 0, 0},
      {1100, 1000, 1000, 1000},
      {1500, 1000, 1000, 2000},  // halfway rounds away from zero
      {-1500, 1000, -1000, -2000},
      {-1400, 1000, -1000, -1000},
      {1499, 1000, 1000, 1000},
      {5, 0, 5, 5},  // m <= 0: unchanged
      {5, -3, 5, 5},
      {kMax, 2, kMax - 1, kMax},  // rounding up would overflow: saturates
      {kMin, 3, kMin + 2, kMin},
      {kMax, kMax, kMax, kMax},
      {kMin, kMax, kMin + 1, kMin + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.d).Truncate(Duration(c.m)).Nanoseconds(), c.trunc) << c.d << " " << c.m;
    EXPECT_EQ(Duration(c.d).Round(Duration(c.m)).Nanoseconds(), c.round) << c.d << " " << c.m;
  }
}

// ---------------- Format and text forms ----------------

TEST(TimeFormatTest, LayoutElementsMatchGo) {
  Time t = Time::Date(2009, 2, 4, 21, 0, 57, 12345600, FixedZone("PST", -8 * 3600));
  struct Case {
    const char* layout;
    const char* text;
  } cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Wed Feb  4 21:00:57 2009"},
      {"Mon Jan _2 15:04:05 MST 2006", "Wed Feb  4 21:00:57 PST 2009"},
      {"Mon Jan 02 15:04:05 -0700 2006", "Wed Feb 04 21:00:57 -0800 2009"},
      {"02 Jan 06 15:04 MST", "04 Feb 09 21:00 PST"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Wednesday, 04-Feb-09 21:00:57 PST"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Wed, 04 Feb 2009 21:00:57 -0800"},
      {"2006-01-02T15:04:05Z07:00", "2009-02-04T21:00:57-08:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2009-02-04T21:00:57.0123456-08:00"},
      {"3:04PM", "9:00PM"},
      {"3pm", "9pm"},
      {"06 01 02", "09 02 04"},
      // Three-letter month and day names must not run on into lower-case letters.
      {"Hi Janet, the Month is January", "Hi Janet, the Month is February"},
      {"Jan _2 15:04:05.000", "Feb  4 21:00:57.012"},
      {"Jan _2 15:04:05.000000000", "Feb  4 21:00:57.012345600"},
      {"Jan  2 002 __2 2", "Feb  4 035  35 4"},
      {"2006 6 06 _6 __6 ___6", "2009 6 09 _6 __6 ___6"},
      {"Jan January 1 01 _1", "Feb February 2 02 _2"},
      {"2 02 _2 __2", "4 04  4  35"},
      {"Mon Monday", "Wed Wednesday"},
      {"15 3 03 _3", "21 9 09 _9"},
      {"4 04 _4", "0 00 _0"},
      {"5 05 _5", "57 57 _57"},
      {".000 .999 ,000000 ,999999999 .0 .9", ".012 .012 ,012345 ,0123456 .0 "},
      {"-07 -07:00 -070000 -07:00:00 Z07 Z07:00 Z070000 Z07:00:00 Z0700",
       "-08 -08:00 -080000 -08:00:00 -08 -08:00 -080000 -08:00:00 -0800"},
      {"_2006 _20060", "_2009 _20090"},
      {"", ""},
      {"no elements here", "no elements here"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.text) << c.layout;

  std::string out = "[";
  t.AppendFormat(out, "15:04]");
  EXPECT_EQ(out, "[21:00]");
}

TEST(TimeFormatTest, OffsetsAndZoneNames) {
  Time utc = Time::Date(2009, 2, 4, 21, 0, 57, 0, UTC());
  EXPECT_EQ(utc.Format("Z07 Z07:00 Z0700 Z070000 Z07:00:00 -0700"), "Z Z Z Z Z +0000");
  // An unnamed zone shows its offset for MST; offsets with seconds keep them
  // only where the layout asks for seconds.
  Time odd = Time::Date(2009, 2, 4, 21, 0, 57, 0, FixedZone("", -(3 * 3600 + 30 * 60 + 15)));
  EXPECT_EQ(odd.Format("MST -070000 -07:00:00 Z07:00 -0700"), "-0330 -033015 -03:30:15 -03:30 -0330");
}

TEST(TimeFormatTest, StringForms) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time(), "0001-01-01 00:00:00 +0000 UTC"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 0, UTC()), "2024-03-05 07:08:09 +0000 UTC"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 123400000, UTC()), "2024-03-05 07:08:09.1234 +0000 UTC"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 1, nullptr), "2024-03-05 07:08:09.000000001 +0000 UTC"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 0, Local()), "2024-03-05 07:08:09 +0100 CET"},
      {Time::Date(2024, 7, 5, 7, 8, 9, 0, Local()), "2024-07-05 07:08:09 +0200 CEST"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 0, FixedZone("", 8 * 3600)), "2024-03-05 07:08:09 +0800 +0800"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 0, FixedZone("CST", 8 * 3600)), "2024-03-05 07:08:09 +0800 CST"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 0, FixedZone("", -(9 * 3600 + 30 * 60))), "2024-03-05 07:08:09 -0930 -0930"},
      {Time::Date(0, 1, 1, 0, 0, 0, 0, UTC()), "0000-01-01 00:00:00 +0000 UTC"},
      {Time::Date(-1, 12, 31, 0, 0, 0, 0, UTC()), "-0001-12-31 00:00:00 +0000 UTC"},
      {Time::Date(12345, 6, 7, 0, 0, 0, 0, UTC()), "12345-06-07 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.text);
    EXPECT_EQ(c.t.Format(kDefault), c.text);
  }
}

// ---------------- Parse ----------------

TEST(TimeParseTest, Accepts) {
  ZonePtr cst = FixedZone("", 8 * 3600);
  struct Case {
    const char* layout;
    const char* text;
    ZonePtr zone;
    const char* want;  // String() of the result
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09", nullptr, "2024-03-05 07:08:09 +0000 UTC"},
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09", Local(), "2024-03-05 07:08:09 +0100 CET"},
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09", cst, "2024-03-05 07:08:09 +0800 +0800"},
      // An offset the zone uses gives the zone; another gives a fixed zone.
      {"2006-01-02T15:04:05Z07:00", "2021-03-04T05:06:07+08:00", nullptr, "2021-03-04 05:06:07 +0800 +0800"},
      {"2006-01-02T15:04:05Z07:00", "2021-03-04T05:06:07+01:00", nullptr, "2021-03-04 05:06:07 +0100 CET"},
      {"2006-01-02T15:04:05Z07:00", "2021-07-04T05:06:07+01:00", Local(), "2021-07-04 05:06:07 +0100 +0100"},
      {"2006-01-02T15:04:05Z07:00", "2021-07-04T05:06:07+02:00", Local(), "2021-07-04 05:06:07 +0200 CEST"},
      {"2006-01-02T15:04:05Z07:00", "2021-03-04T05:06:07+01:00", UTC(), "2021-03-04 05:06:07 +0100 +0100"},
      {"2006-01-02T15:04:05Z07:00", "2021-03-04T05:06:07Z", Local(), "2021-03-04 05:06:07 +0000 UTC"},
      {"2006-01-02T15:04:05-0700", "2021-03-04T05:06:07+0000", UTC(), "2021-03-04 05:06:07 +0000 UTC"},
      {"2006-01-02T15:04:05Z07", "2021-03-04T05:06:07-08", nullptr, "2021-03-04 05:06:07 -0800 -0800"},
      {"2006-01-02T15:04:05Z07:00:00", "2021-03-04T05:06:07-08:01:02", nullptr, "2021-03-04 05:06:07 -0801 -0801"},
      {"2006-01-02T15:04:05-070000", "2021-03-04T05:06:07+080102", nullptr, "2021-03-04 05:06:07 +0801 +0801"},
      // Abbreviations.
      {"2006-01-02 15:04:05 MST", "2021-07-04 05:06:07 CEST", nullptr, "2021-07-04 05:06:07 +0200 CEST"},
      {"2006-01-02 15:04:05 MST", "2021-01-04 05:06:07 CEST", nullptr, "2021-01-04 04:06:07 +0100 CET"},
      {"2006-01-02 15:04:05 MST", "2021-01-04 05:06:07 UTC", Local(), "2021-01-04 05:06:07 +0000 UTC"},
      {"2006-01-02 15:04:05 MST", "2021-01-04 05:06:07 PST", nullptr, "2021-01-04 05:06:07 +0000 PST"},
      {"2006-01-02 15:04:05 MST", "2021-01-04 05:06:07 GMT+3", nullptr, "2021-01-04 05:06:07 +0300 GMT+3"},
      {"2006-01-02 15:04:05 MST", "2021-01-04 05:06:07 -05", nullptr, "2021-01-04 05:06:07 -0500 -05"},
      {"2006-01-02 15:04:05 -0700 MST", "2021-01-04 05:06:07 +0100 XYZ", nullptr, "2021-01-04 05:06:07 +0100 XYZ"},
      {"2006-01-02 15:04:05 -0700 MST", "2021-01-04 05:06:07 +0100 CET", nullptr, "2021-01-04 05:06:07 +0100 CET"},
      // Fractions: with and without a fraction element in the layout.
      {"2006-01-02 15:04:05", "2024-12-01 23:59:59.123", nullptr, "2024-12-01 23:59:59.123 +0000 UTC"},
      {"2006-01-02 15:04:05", "2024-12-01 23:59:59,123456789123", nullptr, "2024-12-01 23:59:59.123456789 +0000 UTC"},
      {"2006-01-02 15:04:05.000", "2024-12-01 23:59:59.120", nullptr, "2024-12-01 23:59:59.12 +0000 UTC"},
      {"2006-01-02 15:04:05.999", "2024-12-01 23:59:59", nullptr, "2024-12-01 23:59:59 +0000 UTC"},
      {"2006-01-02 15:04:05.999", "2024-12-01 23:59:59.1234567", nullptr, "2024-12-01 23:59:59.1234567 +0000 UTC"},
      {"2006-01-02 15:04:05,999", "2024-12-01 23:59:59.5", nullptr, "2024-12-01 23:59:59.5 +0000 UTC"},
      // Missing fields: year 0, January 1, midnight.
      {"04", "00", nullptr, "0000-01-01 00:00:00 +0000 UTC"},
      {"15:04", "12:30", nullptr, "0000-01-01 12:30:00 +0000 UTC"},
      {"06", "68", nullptr, "2068-01-01 00:00:00 +0000 UTC"},
      {"06", "69", nullptr, "1969-01-01 00:00:00 +0000 UTC"},
      {"January 2, 2006", "MARCH 5, 2024", nullptr, "2024-03-05 00:00:00 +0000 UTC"},
      {"Mon Jan _2 15:04:05 2006", "Tue Mar  5 07:08:09 2024", nullptr, "2024-03-05 07:08:09 +0000 UTC"},
      {"_2 Jan", " 5 Mar", nullptr, "0000-03-05 00:00:00 +0000 UTC"},
      {"3:04PM", "12:00AM", nullptr, "0000-01-01 00:00:00 +0000 UTC"},
      {"3:04PM", "12:00PM", nullptr, "0000-01-01 12:00:00 +0000 UTC"},
      {"3:04pm", "1:05pm", nullptr, "0000-01-01 13:05:00 +0000 UTC"},
      // Day of the year.
      {"2006 002", "2024 060", nullptr, "2024-02-29 00:00:00 +0000 UTC"},
      {"2006 002", "2023 060", nullptr, "2023-03-01 00:00:00 +0000 UTC"},
      {"2006 __2", "2024  61", nullptr, "2024-03-01 00:00:00 +0000 UTC"},
      {"2006 002 01 02", "2024 060 02 29", nullptr, "2024-02-29 00:00:00 +0000 UTC"},
      // Compact forms, and a blank in the layout that matches a run of blanks.
      {"20060102150405", "20240305070809", nullptr, "2024-03-05 07:08:09 +0000 UTC"},
      {"2006-01-02 15:04:05", "2024-12-01    23:59:59", nullptr, "2024-12-01 23:59:59 +0000 UTC"},
      {"2006-01-02 15:04:05", "2024-03-05 7:08:09", nullptr, "2024-03-05 07:08:09 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto [t, ok] = ParseInLocation(c.layout, c.text, c.zone);
    EXPECT_TRUE(ok) << c.layout << " | " << c.text;
    EXPECT_EQ(t.String(), c.want) << c.layout << " | " << c.text;
  }
}

TEST(TimeParseTest, RejectsWithZeroTime) {
  struct Case {
    const char* layout;
    const char* text;
  } cases[] = {
      {"2006-01-02", ""},
      {"", "x"},
      {"2006-01-02", "2024-03-05 extra"},
      {"2006-01-02", "2024-3-5"},    // zero-padded elements need two digits
      {"2006-01-02", "2023-02-29"},  // no such day
      {"2006-01-02", "2024-13-01"},  // month out of range
      {"2006-01-02", "2024-00-01"},
      {"2006-01-02", "2024-04-31"},
      {"2006-01-02 15:04:05", "2024-12-01 24:00:00"},
      {"2006-01-02 15:04:05", "2024-12-01 23:60:00"},
      {"2006-01-02 15:04:05", "2024-12-01 23:59:60"},
      {"2006-01-02 15:04:05", "2024-12-0123:59:59"},
      {"2006-01-02  15:04:05", "2024-12-0123:59:59"},
      {"2006-01-02 15:04:05.000", "2024-12-01 23:59:59.12"},  // fixed digits
      {"2006-01-02 15:04:05.000", "2024-12-01 23:59:59.1234"},
      {"2006", "-001"},
      {"Jan 2 2006", "feb 29 2023"},
      {"Mon Jan _2 2006", "Xyz Mar  5 2024"},
      {"3:04PM", "13:00PM"},
      {"3:04PM", "1:00pm"},
      {"03:04PM", "1:00PM"},
      {"2006 002", "2023 366"},
      {"2006 002", "2024 000"},
      {"2006 002 01", "2024 060 03"},  // day of year and month disagree
      {"2006-01-02T15:04:05-0700", "2021-03-04T05:06:07Z"},
      {"2006-01-02T15:04:05-0700", "2021-03-04T05:06:07+2560"},
      {"2006-01-02T15:04:05-0700", "2021-03-04T05:06:07*0100"},
      {"2006-01-02T15:04:05-0700", "2021-03-04T05:06:07+01"},
      {"2006-01-02T15:04:05-07:00", "2021-03-04T05:06:07+01-00"},
      {"2006-01-02 MST", "2021-01-04 AB"},
      {"2006-01-02 MST", "2021-01-04 ABCDE"},
      {"2006-01-02 MST", "2021-01-04 GMT+30"},
      {"15:04:05.000", "23:59:59.+12"},
  };
  for (const auto& c : cases) {
    auto [t, ok] = ParseInLocation(c.layout, c.text, Local());
    EXPECT_FALSE(ok) << c.layout << " | " << c.text;
    EXPECT_TRUE(t.IsZero()) << c.layout << " | " << c.text;
  }
}

TEST(TimeParseTest, FormatParsesBack) {
  const char* layouts[] = {
      "2006-01-02T15:04:05.999999999Z07:00",
      "2006-01-02 15:04:05.000000000 -0700",
      "Mon, 02 Jan 2006 15:04:05.999999999 -07:00:00",
      "2006 002 15:04:05,999999999 Z070000",
      "Monday January _2 3:04:05.999999999PM 2006 -0700",
  };
  ZonePtr zones[] = {nullptr, Local(), FixedZone("", 5 * 3600 + 45 * 60), FixedZone("X", -(3 * 3600 + 17))};
  int64_t instants[] = {0,          1700000000,  1711846799,   1711846800,   1729990799,
                        1729990800, -2208988800, 253402214400, -62135596800, 951782400};
  for (const char* layout : layouts) {
    for (const auto& z : zones) {
      for (int64_t s : instants) {
        Time t = Time::Unix(s, 123456789).In(z);
        // Offsets with seconds (local mean time) survive only layouts that print them.
        std::string_view l = layout;
        bool offset_secs = l.find("07:00:00") != l.npos || l.find("070000") != l.npos;
        if (t.ZoneInfo().second % 60 != 0 && !offset_secs) continue;
        std::string text = t.Format(layout);
        for (const auto& in : {ZonePtr(), Local(), UTC()}) {
          auto [back, ok] = ParseInLocation(layout, text, in);
          ASSERT_TRUE(ok) << layout << " | " << text;
          EXPECT_TRUE(back.Equal(t)) << layout << " | " << text << " -> " << back.String();
          EXPECT_EQ(back.Format(layout), text);
        }
      }
    }
  }
}

TEST(TimeParseTest, WallTimeInLocalAcrossChanges) {
  // Text without a zone is wall time in the given zone, gaps and repeats
  // resolved as Date does.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-03-31 01:59:59", "2024-03-31 01:59:59 +0100 CET"},
      {"2024-03-31 02:30:00", "2024-03-31 03:30:00 +0200 CEST"},
      {"2024-03-31 03:00:00", "2024-03-31 03:00:00 +0200 CEST"},
      {"2024-10-27 01:59:59", "2024-10-27 01:59:59 +0200 CEST"},
      {"2024-10-27 02:30:00", "2024-10-27 02:30:00 +0100 CET"},
      {"2024-10-27 03:00:00", "2024-10-27 03:00:00 +0100 CET"},
  };
  for (const auto& c : cases) {
    auto [t, ok] = ParseInLocation("2006-01-02 15:04:05", c.text, Local());
    EXPECT_TRUE(ok);
    EXPECT_EQ(t.String(), c.want);
  }
}

// ---------------- Calendar and zones ----------------

TEST(TimeLocalTest, FieldsAcrossDaylightSavingChanges) {
  struct Case {
    int64_t unix;
    int year, month, day, hour, min, sec, offset;
    const char* abbr;
  } cases[] = {
      {1711846799, 2024, 3, 31, 1, 59, 59, 3600, "CET"},    // last second of winter time
      {1711846800, 2024, 3, 31, 3, 0, 0, 7200, "CEST"},     // clocks jump 02:00 -> 03:00
      {1729990799, 2024, 10, 27, 2, 59, 59, 7200, "CEST"},  // first pass through 02:xx
      {1729990800, 2024, 10, 27, 2, 0, 0, 3600, "CET"},     // clocks fall back 03:00 -> 02:00
      {1729994400, 2024, 10, 27, 3, 0, 0, 3600, "CET"},
      {0, 1970, 1, 1, 1, 0, 0, 3600, "CET"},
      {-3000000000, 1874, 12, 7, 19, 33, 28, 3208, "LMT"},  // before standard time: local mean time
      {4102444800, 2100, 1, 1, 1, 0, 0, 3600, "CET"},
      {4118083200, 2100, 7, 1, 2, 0, 0, 7200, "CEST"},  // rules continue past 2037
  };
  for (const auto& c : cases) {
    Time t = Time::Unix(c.unix, 0);
    EXPECT_EQ(t.Year(), c.year) << c.unix;
    EXPECT_EQ(t.Month(), c.month) << c.unix;
    EXPECT_EQ(t.Day(), c.day) << c.unix;
    int h, m, s;
    t.Clock(h, m, s);
    EXPECT_EQ(h, c.hour) << c.unix;
    EXPECT_EQ(m, c.min) << c.unix;
    EXPECT_EQ(s, c.sec) << c.unix;
    EXPECT_EQ(t.Hour(), c.hour);
    EXPECT_EQ(t.Minute(), c.min);
    EXPECT_EQ(t.Second(), c.sec);
    auto [abbr, offset] = t.ZoneInfo();
    EXPECT_EQ(abbr, c.abbr) << c.unix;
    EXPECT_EQ(offset, c.offset) << c.unix;
    auto f = t.Calendar();
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.offset, c.offset);
    EXPECT_EQ(f.zone, c.abbr);
  }
  // The repeated hour: two instants an hour apart show the same wall clock.
  EXPECT_EQ(Time::Unix(1729989000, 0).Format("15:04 MST"), "02:30 CEST");
  EXPECT_EQ(Time::Unix(1729992600, 0).Format("15:04 MST"), "02:30 CET");
}

TEST(TimeLocalTest, DateResolvesGapsAndRepeats) {
  // A skipped wall time moves forward by the jump; a repeated one is the later
  // (winter time) instant.
  Time gap = Time::Date(2024, 3, 31, 2, 30, 0, 0, Local());
  EXPECT_EQ(gap.String(), "2024-03-31 03:30:00 +0200 CEST");
  EXPECT_EQ(gap.UnixSec(), 1711848600);
  Time rep = Time::Date(2024, 10, 27, 2, 30, 0, 0, Local());
  EXPECT_EQ(rep.String(), "2024-10-27 02:30:00 +0100 CET");
  EXPECT_EQ(rep.UnixSec(), 1729992600);
  // Either side of the changes.
  EXPECT_EQ(Time::Date(2024, 3, 31, 1, 59, 59, 0, Local()).UnixSec(), 1711846799);
  EXPECT_EQ(Time::Date(2024, 3, 31, 3, 0, 0, 0, Local()).UnixSec(), 1711846800);
  EXPECT_EQ(Time::Date(2024, 10, 27, 1, 59, 59, 0, Local()).UnixSec(), 1729987199);
  EXPECT_EQ(Time::Date(2024, 10, 27, 3, 0, 0, 0, Local()).UnixSec(), 1729994400);
}

TEST(TimeLocalTest, MatchesDateCommand) {
  // The C library's rules as the system's own date(1) shows them.
  const ZonePtr local = Local();
  for (int64_t s : {int64_t(1700000000), int64_t(1711846799), int64_t(1711846800), int64_t(1729990799),
                    int64_t(1729990800), int64_t(0), int64_t(-3000000000), int64_t(2000000000)}) {
    std::string cmd = "TZ=Europe/Berlin date -d @" + std::to_string(s) + " '+%Y-%m-%d %H:%M:%S %z %Z' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    int rc = pclose(p);
    if (rc != 0 || out.empty()) GTEST_SKIP() << "date(1) not usable here";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(Time::Unix(s, 0).In(local).Format("2006-01-02 15:04:05 -0700 MST"), out) << s;
  }
}

// The local rules against the C library's localtime_r, for the TZ value in
// effect: instants a day apart from 1800 to 2200, each change of offset or
// abbreviation found to the second and checked on both sides, and far years.
void expectMatchesCLibrary(const std::string& tz) {
  setenv("TZ", tz.c_str(), 1);
  tzset();
  auto oracle = [](int64_t s) {
    time_t t = time_t(s);
    struct tm tm{};
    localtime_r(&t, &tm);
    return std::pair<std::string, int>(tm.tm_zone ? tm.tm_zone : "", int(tm.tm_gmtoff));
  };
  int bad = 0;
  auto check = [&](int64_t s) {
    auto want = oracle(s);
    auto got = Time::Unix(s, 0).ZoneInfo();
    if (got != want && ++bad <= 5) {
      ADD_FAILURE() << "TZ=" << tz << " at " << s << ": " << got.first << " " << got.second << ", C library "
                    << want.first << " " << want.second;
    }
  };
  constexpr int64_t kDay = 86400;
  auto prev = oracle(-5364662400);
  for (int64_t s = -5364662400 + kDay; s <= 7258118400; s += kDay) {
    auto cur = oracle(s);
    check(s);
    if (cur == prev) continue;
    int64_t lo = s - kDay, hi = s;  // the change lies in (lo, hi]
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      (oracle(mid) == prev ? lo : hi) = mid;
    }
    for (int64_t d : {-1, 0, 1}) check(hi + d);
    prev = cur;
  }
  for (int year : {-50000, 1, 1000, 2500, 10000, 50000}) {
    for (int month : {1, 7}) check(Time::Date(year, month, 1, 12, 0, 0, 0, UTC()).UnixSec());
  }
}

// Puts TZ back to the suite's zone when a case ends.
struct RestoreBerlin {
  ~RestoreBerlin() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

TEST(TimeLocalTest, RulesMatchCLibraryAcrossZones) {
  for (const char* f : {"Europe/Berlin", "Australia/Sydney", "Asia/Gaza", "Pacific/Chatham"}) {
    if (!std::ifstream(std::string("/usr/share/zoneinfo/") + f)) GTEST_SKIP() << "no zone data for " << f;
  }
  RestoreBerlin restore;
  const char* const zones[] = {
      "Europe/Berlin",
      "America/New_York",
      "Australia/Sydney",   // daylight saving time across the turn of the year
      "Europe/Dublin",      // negative daylight saving time
      "America/St_Johns",   // offsets in half hours
      "Pacific/Chatham",    // changes at 2:45
      "America/Nuuk",       // a change at -1:00
      "Asia/Gaza",          // a change at 50:00
      "Antarctica/Troll",   // two hours of daylight saving time
      "Asia/Kolkata",       // no daylight saving time any more
      "Pacific/Apia",       // a skipped day
      "Africa/Casablanca",  // transitions only, no rules after them
      "Etc/UTC",
      ":Europe/Paris",
      "/usr/share/zoneinfo/Asia/Tokyo",
      "",              // UTC
      "<+0330>-3:30",  // rules given in TZ itself
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "No/Such_Zone",
  };
  for (const char* tz : zones) expectMatchesCLibrary(tz);
  // A change of TZ is followed, also back to a zone seen before.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(Time::Unix(1700000000, 0).String(), "2023-11-14 17:13:20 -0500 EST");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(Time::Unix(1700000000, 0).String(), "2023-11-14 23:13:20 +0100 CET");
}

TEST(TimeLocalTest, DamagedZoneFilesReadAsTheCLibraryReadsThem) {
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  if (!in) GTEST_SKIP() << "no zone data for Europe/Berlin";
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 100u);
  char dir[] = "/tmp/ephgate-zones-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  RestoreBerlin restore;
  std::string v1 = good, magic = good, footer = good, junk = good, rule = good;
  v1[4] = '\0';                               // version 1: 32-bit times only
  magic[0] = 'X';                             // not a zone file
  footer.pop_back();                          // rule text without its newline
  junk.insert(junk.size() - 1, "x");          // rule text with trailing junk
  rule.replace(rule.rfind("M10"), 3, "M13");  // a month out of range
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"good", good},       {"version1", v1}, {"magic", magic},  {"truncated", good.substr(0, 100)},
      {"nofooter", footer}, {"junk", junk},   {"badrule", rule}, {"empty", ""},
  };
  for (const auto& c : cases) {
    std::string path = std::string(dir) + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.data;
    expectMatchesCLibrary(path);
    std::remove(path.c_str());
  }
  rmdir(dir);
  // Every cut of the file is refused by the reader itself, and read in bounds.
  EXPECT_TRUE(ZoneRules::Parse(good).second);
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ZoneRules::Parse(good.substr(0, n)).second) << n;
}

TEST(TimeCalendarTest, DateNormalisesFields) {
  struct Case {
    int y, mo, d, h, mi, s;
    int64_t ns;
    const char* want;
  } cases[] = {
      {2023, 13, 1, 0, 0, 0, 0, "2024-01-01 00:00:00 +0000 UTC"},
      {2023, 0, 1, 0, 0, 0, 0, "2022-12-01 00:00:00 +0000 UTC"},
      {2023, -13, 1, 0, 0, 0, 0, "2021-11-01 00:00:00 +0000 UTC"},
      {2024, 2, 30, 0, 0, 0, 0, "2024-03-01 00:00:00 +0000 UTC"},
      {2023, 2, 29, 0, 0, 0, 0, "2023-03-01 00:00:00 +0000 UTC"},
      {2024, 1, 0, 0, 0, 0, 0, "2023-12-31 00:00:00 +0000 UTC"},
      {2024, 1, 1, -1, 0, 0, 0, "2023-12-31 23:00:00 +0000 UTC"},
      {2024, 1, 1, 24, 60, 60, 1000000000, "2024-01-02 01:01:01 +0000 UTC"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31 23:59:59.999999999 +0000 UTC"},
      {2024, 1, 1, 0, 0, 0, kMax, "2316-04-11 23:47:16.854775807 +0000 UTC"},
      {2024, 1, 1, 0, 0, 0, kMin, "1731-09-22 00:12:43.145224192 +0000 UTC"},
      {2147483647, 12, 31, 23, 59, 59, 999999999, "2147483647-12-31 23:59:59.999999999 +0000 UTC"},
      {-2147483647 - 1, 1, 1, 0, 0, 0, 0, "-2147483648-01-01 00:00:00 +0000 UTC"},
      {2024, 2147483647, 2147483647, 2147483647, 2147483647, 2147483647, 0, "185087739-11-27 12:21:07 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, UTC()).String(), c.want) << c.want;
  }
}

TEST(TimeCalendarTest, AddDateNormalisesLikeDate) {
  struct Case {
    Time from;
    int y, m, d;
    const char* want;
  } cases[] = {
      {Time::Date(2024, 1, 31, 10, 0, 0, 0, UTC()), 0, 1, 0, "2024-03-02 10:00:00 +0000 UTC"},
      {Time::Date(2023, 1, 31, 10, 0, 0, 0, UTC()), 0, 1, 0, "2023-03-03 10:00:00 +0000 UTC"},
      {Time::Date(2024, 2, 29, 10, 0, 0, 0, UTC()), 1, 0, 0, "2025-03-01 10:00:00 +0000 UTC"},
      {Time::Date(2024, 2, 29, 10, 0, 0, 0, UTC()), 4, 0, 0, "2028-02-29 10:00:00 +0000 UTC"},
      {Time::Date(2024, 3, 31, 10, 0, 0, 0, UTC()), 0, -1, 0, "2024-03-02 10:00:00 +0000 UTC"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 5, UTC()), 0, 13, -400, "2023-12-29 00:00:00.000000005 +0000 UTC"},
      {Time(), 0, 0, -1, "0000-12-31 00:00:00 +0000 UTC"},
      // In Local the wall clock is kept across a change: one day is 23 hours here.
      {Time::Date(2024, 3, 30, 12, 0, 0, 0, Local()), 0, 0, 1, "2024-03-31 12:00:00 +0200 CEST"},
      {Time::Date(2024, 10, 26, 12, 0, 0, 0, Local()), 0, 0, 1, "2024-10-27 12:00:00 +0100 CET"},
      {Time::Date(2024, 3, 1, 12, 0, 0, 0, FixedZone("", 8 * 3600)), 0, 1, 0, "2024-04-01 12:00:00 +0800 +0800"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0, UTC()), 2147483647, 2147483647, 2147483647,
       "2332322252-02-09 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.from.AddDate(c.y, c.m, c.d).String(), c.want) << c.want;
  Time a = Time::Date(2024, 3, 30, 12, 0, 0, 0, Local());
  EXPECT_EQ(a.AddDate(0, 0, 1).Sub(a), 23 * Hour);
}

TEST(TimeCalendarTest, YearDayAndWeekday) {
  EXPECT_EQ(Time().Weekday(), 1);  // 0001-01-01 was a Monday
  EXPECT_EQ(Time().YearDay(), 1);
  EXPECT_EQ(Time::Date(2024, 12, 31, 0, 0, 0, 0, UTC()).YearDay(), 366);
  EXPECT_EQ(Time::Date(2023, 12, 31, 0, 0, 0, 0, UTC()).YearDay(), 365);
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 0, 0, 0, UTC()).YearDay(), 65);
  EXPECT_EQ(Time::Date(2024, 3, 5, 0, 0, 0, 0, UTC()).Weekday(), 2);  // Tuesday
  EXPECT_EQ(Time::Date(1970, 1, 1, 0, 0, 0, 0, UTC()).Weekday(), 4);
  EXPECT_EQ(Time::Date(0, 12, 31, 0, 0, 0, 0, UTC()).Weekday(), 0);
  // Local midnight belongs to the local day.
  Time t = Time::Date(2024, 3, 5, 0, 30, 0, 0, Local());
  EXPECT_EQ(t.Day(), 5);
  EXPECT_EQ(t.ToUTC().Day(), 4);
  EXPECT_EQ(t.ToUTC().Weekday(), 1);
  int y, m, d;
  t.DateParts(y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240305);
}

// ---------------- Instants and arithmetic ----------------

TEST(TimeUnixTest, Conversions) {
  Time t = Time::Unix(0, 0);
  EXPECT_EQ(t.Location(), Local());
  EXPECT_EQ(t.String(), "1970-01-01 01:00:00 +0100 CET");
  EXPECT_EQ(t.AbsSeconds(), 62135596800);
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(Time::Unix(1700000000, 0).String(), "2023-11-14 23:13:20 +0100 CET");

  // Nanoseconds outside one second carry into the seconds.
  EXPECT_EQ(Time::Unix(-1, -1).UnixNano(), -1000000001);
  EXPECT_EQ(Time::Unix(-1, -1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::Unix(-1, -1).UnixSec(), -2);
  EXPECT_EQ(Time::Unix(0, 3000000001).UnixSec(), 3);
  EXPECT_EQ(Time::Unix(-2, 500000000).UnixMilli(), -1500);
  EXPECT_EQ(Time::Unix(1, -1).UnixMicro(), 999999);
  EXPECT_EQ(Time::UnixMilli(-1500).UnixNano(), -1500000000);
  EXPECT_EQ(Time::UnixMicro(1234567).UnixNano(), 1234567000);
  EXPECT_EQ(Time::UnixMilli(1700000000123).UnixMilli(), 1700000000123);

  // Out-of-range counts saturate instead of wrapping.
  EXPECT_EQ(Time::Unix(kMax, 0).AbsSeconds(), kMax);
  EXPECT_EQ(Time::Unix(kMax, 0).UnixNano(), kMax);
  EXPECT_EQ(Time::Unix(kMin, 0).UnixNano(), kMin);
  EXPECT_EQ(Time::Unix(kMin, 0).UnixSec(), kMin);
  EXPECT_EQ(Time().UnixSec(), -62135596800);
  EXPECT_EQ(Time().UnixMilli(), -62135596800000);
  EXPECT_EQ(Time().UnixNano(), kMin);

  Time raw = Time::FromAbsSeconds(100, -1, nullptr);
  EXPECT_EQ(raw.AbsSeconds(), 99);
  EXPECT_EQ(raw.Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromAbsSeconds(0, 0, UTC()), Time());
}

TEST(TimeZoneTest, ZeroTimeAndUTCCarryNoZone) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Location(), nullptr);
  EXPECT_EQ(zero.ZoneInfo(), (std::pair<std::string, int>{"UTC", 0}));
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.In(UTC()), zero);
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0, UTC()), zero);
  EXPECT_TRUE(zero.In(Local()).IsZero());
  EXPECT_FALSE(zero.In(Local()) == zero);  // same instant, other zone
  EXPECT_TRUE(zero.In(Local()).Equal(zero));
  EXPECT_EQ(zero.In(Local()).String(), "0001-01-01 00:53:28 +0053 LMT");
  EXPECT_FALSE(Time::Date(1, 1, 1, 0, 0, 0, 1, UTC()).IsZero());

  EXPECT_EQ(UTC()->kind(), Zone::Kind::UTC);
  EXPECT_EQ(UTC()->Name(), "UTC");
  EXPECT_EQ(Local()->kind(), Zone::Kind::Local);
  EXPECT_EQ(Local()->Name(), "Local");
  EXPECT_EQ(Local(), Local());
  ZonePtr f = FixedZone("X", -3600);
  EXPECT_EQ(f->kind(), Zone::Kind::Fixed);
  EXPECT_EQ(f->Lookup(0), (std::pair<std::string, int>{"X", -3600}));
  EXPECT_EQ(Local()->Lookup(1720000000), (std::pair<std::string, int>{"CEST", 7200}));
}

TEST(TimeArithmeticTest, AddSubAndOrder) {
  Time t = Time::Date(2024, 3, 5, 7, 8, 9, 900000000, Local());
  EXPECT_EQ(t.Add(200 * Millisecond).String(), "2024-03-05 07:08:10.1 +0100 CET");
  EXPECT_EQ(t.Add(-Duration(900000001)).String(), "2024-03-05 07:08:08.999999999 +0100 CET");
  EXPECT_EQ(t.Add(Hour).Sub(t), Hour);
  EXPECT_EQ(t.Sub(t.Add(Hour)), -Hour);
  EXPECT_EQ(t.Add(Duration(kMax)).Add(-Duration(kMax)), t);
  EXPECT_TRUE(t.Before(t.Add(Nanosecond)));
  EXPECT_TRUE(t.Add(Nanosecond).After(t));
  EXPECT_FALSE(t.Before(t));
  EXPECT_TRUE(t.Equal(t.ToUTC()));
  EXPECT_FALSE(t == t.ToUTC());
  EXPECT_EQ(t.Location(), Local());

  // Differences beyond the Duration range saturate.
  Time far = Time::Date(3000, 1, 1, 0, 0, 0, 0, UTC());
  EXPECT_EQ(far.Sub(Time()).Nanoseconds(), kMax);
  EXPECT_EQ(Time().Sub(far).Nanoseconds(), kMin);
  // Adding past the end of the seconds count saturates.
  Time end = Time::FromAbsSeconds(kMax, 999999999, nullptr);
  EXPECT_EQ(end.Add(Hour).AbsSeconds(), kMax);
  Time begin = Time::FromAbsSeconds(kMin, 0, nullptr);
  EXPECT_EQ(begin.Add(-Hour).AbsSeconds(), kMin);
  EXPECT_TRUE(begin.Before(end));
}

TEST(TimeArithmeticTest, ExtremesHaveFieldsAndText) {
  for (const auto& z : {ZonePtr(), Local(), FixedZone("", 8 * 3600), FixedZone("W", -12 * 3600)}) {
    Time hi = Time::FromAbsSeconds(kMax, 999999999, z);
    Time lo = Time::FromAbsSeconds(kMin, 0, z);
    EXPECT_FALSE(hi.String().empty());
    EXPECT_FALSE(lo.String().empty());
    EXPECT_EQ(hi.Year(), std::numeric_limits<int>::max());
    EXPECT_EQ(lo.Year(), std::numeric_limits<int>::min());
    EXPECT_GT(hi.Calendar().year, int64_t(292277024626));
    EXPECT_LT(lo.Calendar().year, int64_t(-292277022656));
    EXPECT_EQ(hi.AddDate(1, 0, 0).AbsSeconds(), kMax);
    EXPECT_EQ(lo.AddDate(-1, 0, 0).AbsSeconds(), kMin);
    EXPECT_EQ(hi.Round(Hour).AbsSeconds(), kMax);
    (void)lo.Truncate(7 * 24 * Hour);
  }
  EXPECT_EQ(Time::FromAbsSeconds(kMax, 0, nullptr).String(), "292277024627-12-06 15:30:07 +0000 UTC");
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, 0, UTC()).AddDate(0, 0, 2147483647).Year(), 5881634);
}

TEST(TimeArithmeticTest, TruncateAndRoundFromZeroTime) {
  Time t = Time::Date(2012, 12, 7, 12, 15, 30, 918273645, UTC());
  struct Case {
    Duration d;
    const char* round;
    const char* trunc;
  } cases[] = {
      {Nanosecond, "12:15:30.918273645", "12:15:30.918273645"},
      {Microsecond, "12:15:30.918274", "12:15:30.918273"},
      {Millisecond, "12:15:30.918", "12:15:30.918"},
      {Second, "12:15:31", "12:15:30"},
      {2 * Second, "12:15:30", "12:15:30"},
      {Minute, "12:16:00", "12:15:00"},
      {10 * Minute, "12:20:00", "12:10:00"},
      {Hour, "12:00:00", "12:00:00"},
      {Duration(0), "12:15:30.918273645", "12:15:30.918273645"},
      {Duration(-1), "12:15:30.918273645", "12:15:30.918273645"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Round(c.d).Format("15:04:05.999999999"), c.round) << c.d.String();
    EXPECT_EQ(t.Truncate(c.d).Format("15:04:05.999999999"), c.trunc) << c.d.String();
  }
  // The grid counts from the zero time, not from local midnight: a day cut in
  // Local lands on UTC midnight, a week on a Monday.
  Time local = Time::Date(2024, 6, 15, 13, 45, 0, 0, Local());
  EXPECT_EQ(local.Truncate(24 * Hour).String(), "2024-06-15 02:00:00 +0200 CEST");
  EXPECT_EQ(local.Truncate(7 * 24 * Hour).String(), "2024-06-10 02:00:00 +0200 CEST");
  EXPECT_EQ(local.Truncate(Hour).Location(), Local());
  // Before the zero time the cut still goes down.
  EXPECT_EQ(Time::Date(-1, 6, 15, 13, 45, 0, 0, UTC()).Truncate(24 * Hour).String(), "-0001-06-15 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(0, 12, 31, 23, 59, 59, 500000000, UTC()).Round(Second).String(),
            "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(0, 12, 31, 23, 59, 59, 400000000, UTC()).Round(Second).String(),
            "0000-12-31 23:59:59 +0000 UTC");
}

// ---------------- Clocks ----------------

TEST(TimeClockTest, NowSinceMonoAndSleep) {
  Time now = Now();
  EXPECT_EQ(now.Location(), Local());
  int64_t sys = int64_t(std::time(nullptr));
  EXPECT_LE(std::abs(now.UnixSec() - sys), 2);
  EXPECT_GE(Since(now), Duration());

  int64_t m0 = MonoNanos();
  Sleep(Duration(-5));
  Sleep(Duration());
  Sleep(2 * Millisecond);
  int64_t m1 = MonoNanos();
  EXPECT_GE(m1 - m0, 2 * Millisecond.Nanoseconds());
}

TEST(TimeClockTest, LocalLookupsFromManyThreads) {
  // Local lookups are safe to run concurrently (and agree).
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      std::string last;
      for (int k = 0; k < 200; ++k) {
        last = Time::Unix(1729990800 + k % 2, 0).String() + Time::Date(2024, 3, 31, 2, 30, 0, 0, Local()).String();
      }
      results[i] = last;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "2024-10-27 02:00:01 +0100 CET2024-03-31 03:30:00 +0200 CEST");
}

TEST(ConcurrencyLocalZone, FirstLookupsAfterAChangeAgree) {
  // Tasks that all meet a changed TZ at once read the new rules, once.
  RestoreBerlin restore;
  setenv("TZ", "America/Chicago", 1);
  tzset();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      results[i] = Time::Unix(1700000000, 0).String() + " / " + Time::Unix(1720000000, 0).String();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "2023-11-14 16:13:20 -0600 CST / 2024-07-03 04:46:40 -0500 CDT");
}

}  // namespace
}  // namespace ephgate
