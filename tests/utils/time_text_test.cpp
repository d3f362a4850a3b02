#include "utils/time_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ephgate::utils {
namespace {

Time L(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, Local());
}

// UTC is held as "no zone".
ZonePtr zoneOf(const Time& t) { return t.Location() ? t.Location() : UTC(); }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(TimeText, TheTestsRunInAZoneWithAnOffset) {
  const char* tz = std::getenv("TZ");
  ASSERT_NE(tz, nullptr);
  EXPECT_STREQ(tz, "Europe/Berlin");
}

TEST(TimeText, FormsOfOneTime) {
  const Time t = L(2024, 3, 5, 7, 8, 9, 123900000);
  EXPECT_EQ(DateTimeString(t), "2024-03-05 07:08:09");
  EXPECT_EQ(DateTimeString2(t), "2024-03-05 07:08:09");
  EXPECT_EQ(DateTimeString3(t), "2024-03-05 07:08:09.123");
  EXPECT_EQ(DateTimeStringForShortShow(t), "0305 07:08:09");
  // The fields are those of the time's own zone.
  EXPECT_EQ(DateTimeString(t.In(UTC())), "2024-03-05 06:08:09");
  EXPECT_EQ(DateTimeString(t.In(FixedZone("UTC+8", 8 * 3600))), "2024-03-05 14:08:09");
}

TEST(TimeText, MillisecondsAreTruncatedAndTrailingZerosDropped) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "2024-03-05 07:08:09"},
      {999999, "2024-03-05 07:08:09"},
      {120000000, "2024-03-05 07:08:09.12"},
      {100000000, "2024-03-05 07:08:09.1"},
      {999999999, "2024-03-05 07:08:09.999"},
      {5000000, "2024-03-05 07:08:09.005"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeString3(L(2024, 3, 5, 7, 8, 9, c.ns)), c.want) << c.ns;
}

TEST(TimeText, ZeroTime) {
  const Time zero;
  EXPECT_EQ(DateTimeString(zero), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTimeString2(zero), "");
  EXPECT_EQ(DateTimeString3(zero), "");
  EXPECT_EQ(DateTimeStringForShortShow(zero), "");
  // The zero test ignores the zone.
  EXPECT_EQ(DateTimeString2(zero.In(UTC())), "");
}

TEST(TimeText, AgreesWithTheDateCommand) {
  // Around both daylight-saving changes of 2024 and in plain winter and summer time;
  // `unique` is false for wall times that occur twice (the autumn change).
  const struct {
    int64_t sec;
    bool unique;
  } cases[] = {
      {1711846799, true}, {1711846800, true}, {1729987199, true}, {1729990799, false},
      {1729994400, true}, {1704067200, true}, {1719792000, true}, {0, true},
  };
  for (const auto& c : cases) {
    const std::string want = run("date -d @" + std::to_string(c.sec) + " '+%Y-%m-%d %H:%M:%S'");
    EXPECT_EQ(DateTimeString(Time::Unix(c.sec, 0)), want) << c.sec;
    // Reading the text back gives the same instant.
    if (c.unique) {
      EXPECT_EQ(TryStrToTime(want, Local(), Time()).UnixSec(), c.sec) << want;
    }
  }
  // NowString against the clock of `date`, a second or two apart at most.
  const std::string before = NowString();
  const std::string date = run("date '+%Y-%m-%d %H:%M:%S'");
  const std::string after = NowString();
  const int64_t d = TryStrToTime(date, Local(), Time()).UnixSec();
  EXPECT_LE(TryStrToTime(before, Local(), Time()).UnixSec(), d);
  EXPECT_GE(TryStrToTime(after, Local(), Time()).UnixSec(), d);
}

TEST(TimeText, ReferenceValues) {
  EXPECT_EQ(UnixZeroTime().UnixSec(), 0);
  EXPECT_EQ(UnixZeroTime().Location(), Local());
  EXPECT_EQ(DateTimeString(UnixZeroTime()), "1970-01-01 01:00:00");
  const Time& z = ZeroClockTime();
  EXPECT_EQ(z.Year(), 0);
  EXPECT_EQ(z.Month(), 1);
  EXPECT_EQ(z.Day(), 1);
  EXPECT_EQ(z.ZoneInfo().second, 0);
  EXPECT_EQ(DateTimeString(z), "0000-01-01 00:00:00");
}

struct ParseCase {
  const char* text;
  bool ok;
  int y, mo, d, h, mi, s;
  int64_t ns;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TryStrToTimeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TryStrToTimeTest, ReadsWallTimeInTheGivenZone) {
  const ParseCase& c = GetParam();
  const ZonePtr z8 = FixedZone("UTC+8", 8 * 3600);
  const Time def = Time::Unix(12345, 0);
  const Time got = TryStrToTime(c.text, z8, def);
  if (!c.ok) {
    EXPECT_TRUE(got == def) << c.text << " gave " << got.String();
    return;
  }
  EXPECT_TRUE(got.Equal(Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, z8))) << c.text << " gave " << got.String();
  EXPECT_EQ(got.Hour(), c.h) << c.text;
  EXPECT_EQ(got.ZoneInfo().second, 8 * 3600) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TryStrToTimeTest,
    ::testing::Values(
        ParseCase{"2024-03-05 07:08:09", true, 2024, 3, 5, 7, 8, 9, 0},
        ParseCase{"2024-03-05 7:08:09", true, 2024, 3, 5, 7, 8, 9, 0},
        ParseCase{"2024-03-05 07:08:09.5", true, 2024, 3, 5, 7, 8, 9, 500000000},
        ParseCase{"2024-03-05 07:08:09,123", true, 2024, 3, 5, 7, 8, 9, 123000000},
        ParseCase{"2024-03-05 07:08:09.123456789123", true, 2024, 3, 5, 7, 8, 9, 123456789},
        ParseCase{"2024/03/05 07:08:09", true, 2024, 3, 5, 7, 8, 9, 0},
        ParseCase{"2024-03-05/07:08:09", true, 2024, 3, 5, 7, 8, 9, 0},
        // The Z is a letter: the time stays wall time of the given zone.
        ParseCase{"2024-03-05T07:08:09Z", true, 2024, 3, 5, 7, 8, 9, 0},
        ParseCase{"20240305070809", true, 2024, 3, 5, 7, 8, 9, 0},
        ParseCase{"2024/03/05", true, 2024, 3, 5, 0, 0, 0, 0}, ParseCase{"2024-03-05", true, 2024, 3, 5, 0, 0, 0, 0},
        ParseCase{"20240305", true, 2024, 3, 5, 0, 0, 0, 0}, ParseCase{"2024-02-29", true, 2024, 2, 29, 0, 0, 0, 0},
        ParseCase{"2024-12-31 23:59:59", true, 2024, 12, 31, 23, 59, 59, 0}, ParseCase{"", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-3-5", false, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"2024-02-30", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2023-02-29", false, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"2024-13-01", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-00-10", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05 24:00:00", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05 07:60:00", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05 07:08:60", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05 07:08", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05T07:08:09", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05 07:08:09.", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{" 2024-03-05", false, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"2024-03-05 ", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"+024-03-05", false, 0, 0, 0, 0, 0, 0, 0}, ParseCase{"2024030", false, 0, 0, 0, 0, 0, 0, 0},
        ParseCase{"2024-03-05x", false, 0, 0, 0, 0, 0, 0, 0}));

TEST(TimeText, StrToTimeDefReadsALayout) {
  const Time def = Time::Unix(7, 0);
  EXPECT_TRUE(StrToTimeDef("2024-03-05 07:08", "2006-01-02 15:04", UTC(), def)
                  .Equal(Time::Date(2024, 3, 5, 7, 8, 0, 0, UTC())));
  EXPECT_TRUE(StrToTimeDef("", "2006-01-02", UTC(), def) == def);
  EXPECT_TRUE(StrToTimeDef("junk", "2006-01-02", UTC(), def) == def);
  // The one use at start: "00" read as minutes is 0000-01-01 00:00:00 UTC.
  const Time clock = StrToTimeDef("00", "04", UTC(), def);
  EXPECT_FALSE(clock == def);
  EXPECT_TRUE(clock.Equal(ZeroClockTime()));
}

TEST(TimeText, TryStrToBool) {
  const struct {
    const char* text;
    bool def, want;
  } cases[] = {
      {"", true, true},       {"", false, false},   {"true", false, true}, {"TRUE", false, true},  {"1", false, true},
      {"YES", false, true},   {"yes", false, true}, {"是", false, true},   {"True", true, false},  {"Yes", true, false},
      {"false", true, false}, {"0", true, false},   {"no", true, false},   {" true", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TryStrToBool(c.text, c.def), c.want) << c.text << " def " << c.def;
}

TEST(TimeText, ParseTimeFmtPlaceholders) {
  const Time t = L(2024, 3, 5, 7, 8, 9, 123900000);
  const struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"log_$yyyy$$mm$$dd$_#hh##mi##ss#.txt", "log_20240305_070809.txt"},
      {"#yyyy#-$yy$-#yy#", "2024-24-24"},
      {"$doy$ #doy#", "065 065"},
      {"#hc#$hc$ $HC$#HC#", "hh HH"},
      {"$qu$ #qu#", "00 00"},
      {"$timeid$/#timeid#", "070809/070809"},
      {"$ss$$ss$", "0909"},
      {"$foo$ #yyyy $YYYY$ plain", "$foo$ #yyyy $YYYY$ plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeFmt(c.pattern, t), c.want) << c.pattern;
  EXPECT_EQ(ParseTimeFmt("$qu$", L(2024, 3, 5, 7, 47, 0)), "45");
  EXPECT_EQ(ParseTimeFmt("$qu$", L(2024, 3, 5, 7, 30, 0)), "30");
  EXPECT_EQ(ParseTimeFmt("$hc$$HC$", L(2024, 3, 5, 0, 0, 0)), "aA");
  EXPECT_EQ(ParseTimeFmt("$hc$$HC$", L(2024, 3, 5, 23, 0, 0)), "xX");
  // Fields of the time's own zone.
  EXPECT_EQ(ParseTimeFmt("$hh$", t.In(UTC())), "06");
}

TEST(TimeText, DayOfYearAndHourLetters) {
  EXPECT_EQ(DayOfYear(L(2024, 1, 1, 0, 0, 0)), "001");
  EXPECT_EQ(DayOfYear(L(2024, 12, 31, 12, 0, 0)), "366");
  EXPECT_EQ(DayOfYear(L(2023, 12, 31, 12, 0, 0)), "365");
  EXPECT_EQ(ToHourChr(L(2024, 1, 1, 13, 0, 0)), "n");
  EXPECT_EQ(ToHourChrUpcase(L(2024, 1, 1, 13, 0, 0)), "N");
}

TEST(TimeText, HumanTimeStr) {
  const struct {
    int64_t secs;
    const char* want;
  } cases[] = {
      {90061, "1天 1时 1分 1秒"},
      {3600, "1时"},
      {0, ""},
      {-5, ""},
      {59, "59秒"},
      {86400, "1天"},
      {86461, "1天 1分 1秒"},
      {172800 + 7200, "2天 2时"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanTimeStr(c.secs), c.want) << c.secs;
}

TEST(TimeText, DurationStr) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {1500000000, "1s"},
      {-2000000000, "-2s"},
      {0, "0s"},
      {1500, "1.5µs"},
      {999, "999ns"},
      {-7, "-7ns"},
      {1000, "1µs"},
      {1001, "1.001µs"},
      {2000000, "2ms"},
      {1234567, "1.234567ms"},
      {100000000, "100ms"},
      {999999999, "999.999999ms"},
      {59900000000, "59s"},
      {61000000000, "1m1s"},
      {3600000000000, "1h0m0s"},
      {90061000000000, "25h1m1s"},
      {INT64_MAX, "2562047h47m16s"},
      {INT64_MIN, "-2562047h47m16s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationStr(Duration(c.ns)), c.want) << c.ns;
}

TEST(TimeText, ParseDuration) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"1h30m", Minute * 90},
      {"1.5s", Millisecond * 1500},
      {"-1h", -Hour},
      {"0", Duration()},
      {"300ms", Millisecond * 300},
      {"1µs", Microsecond},
      {"1\xce\xbcs", Microsecond},  // Greek mu
      {"12:30", Hour * 12 + Minute * 30},
      {"12:30:05", Hour * 12 + Minute * 30 + Second * 5},
      {"00:00:00", Duration()},
      {"23:59:59", Hour * 23 + Minute * 59 + Second * 59},
      {"1230", Hour * 12 + Minute * 30},
      {"12", Hour * 12},
      {"25:00", Duration()},
      {"12:60", Duration()},
      {"12:30:60", Duration()},
      {"2400", Duration()},
      {"24", Duration()},
      {"1234567", Duration()},
      {"1:30", Duration()},
      {"ab", Duration()},
      {"", Duration()},
      {"9223372036854775808ns", Duration()},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(TimeText, LocationCopyPicksTheZoneFromTheReference) {
  const ZonePtr z8 = FixedZone("UTC+8", 8 * 3600);
  const Time t = L(2024, 3, 5, 7, 8, 9);
  const struct {
    const char* name;
    Time ref;
    ZonePtr want;
  } cases[] = {
      {"unset zero time", Time(), Local()},
      {"zero time with a zone", Time().In(z8), UTC()},
      {"UnixZeroTime", UnixZeroTime(), Local()},
      {"the epoch in UTC", Time::Unix(0, 0).In(UTC()), UTC()},
      {"before the epoch", Time::Unix(-5, 0), UTC()},
      {"first second after the epoch", Time::Unix(0, 999999999), UTC()},
      {"after the epoch", Time::Unix(100, 0).In(z8), z8},
  };
  for (const auto& c : cases) {
    const Time got = LocationCopy(t, c.ref);
    EXPECT_TRUE(got.Equal(t)) << c.name;
    EXPECT_EQ(zoneOf(got), c.want) << c.name;
  }
}

TEST(TimeText, TimeIsUnixZero) {
  EXPECT_TRUE(TimeIsUnixZero(Time()));
  EXPECT_TRUE(TimeIsUnixZero(UnixZeroTime()));
  EXPECT_TRUE(TimeIsUnixZero(Time::Unix(0, 999999999)));
  EXPECT_TRUE(TimeIsUnixZero(Time::Unix(-100, 0)));
  EXPECT_FALSE(TimeIsUnixZero(Time::Unix(1, 0)));
  EXPECT_FALSE(TimeIsUnixZero(L(2024, 3, 5, 7, 8, 9)));
}

TEST(TimeText, FixintervalOffsetTime) {
  const Time t = L(2024, 3, 5, 10, 0, 7, 250000000);
  const struct {
    Duration interval;
    int64_t n;
    Time want;
  } cases[] = {
      {Second * 5, 1, L(2024, 3, 5, 10, 0, 10)},
      {Second * 5, 0, L(2024, 3, 5, 10, 0, 5)},
      {Second * 5, -1, L(2024, 3, 5, 10, 0, 0)},
      {Minute, 1, L(2024, 3, 5, 10, 1, 0)},
      {Millisecond * 5500, 0, L(2024, 3, 5, 10, 0, 5)},  // 5 whole seconds
      // Below one second the step is one second instead of a division by zero.
      {Millisecond * 500, 0, L(2024, 3, 5, 10, 0, 7)},
      {Millisecond * 500, 1, L(2024, 3, 5, 10, 0, 8)},
      {Duration(), 2, L(2024, 3, 5, 10, 0, 9)},
      {-Second, 0, L(2024, 3, 5, 10, 0, 7)},
  };
  for (const auto& c : cases) {
    const Time got = FixintervalOffsetTime(t, c.interval, c.n);
    EXPECT_TRUE(got.Equal(c.want)) << DurationStr(c.interval) << " n=" << c.n << " gave " << got.String();
    EXPECT_EQ(got.Location(), Local());
    EXPECT_EQ(got.Nanosecond(), 0);
  }
  // Grid points from the epoch, in the zone of the reference time.
  const ZonePtr z8 = FixedZone("UTC+8", 8 * 3600);
  const Time got = FixintervalOffsetTime(t.In(z8), Hour, 0);
  EXPECT_EQ(got.Location(), z8);
  EXPECT_EQ(got.UnixSec() % 3600, 0);
  // Extreme step counts saturate instead of overflowing.
  EXPECT_TRUE(FixintervalOffsetTime(t, Hour, INT64_MAX).After(t));
  EXPECT_TRUE(FixintervalOffsetTime(t, Hour, INT64_MIN).Before(t));
}

TEST(TimeText, Calendar) {
  const struct {
    int y, m, days;
  } cases[] = {
      {1900, 2, 28},  {2000, 2, 29},  {2024, 2, 29}, {2023, 2, 28}, {2023, 1, 31}, {2023, 4, 30},
      {2023, 12, 31}, {2023, 11, 30}, {2023, 13, 0}, {2023, 0, 0},  {2023, -1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMonthDayN(c.y, c.m), c.days) << c.y << "-" << c.m;
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(NextMonthYM(2023, 12), std::make_pair(2024, 1));
  EXPECT_EQ(NextMonthYM(2023, 1), std::make_pair(2023, 2));
}

}  // namespace
}  // namespace ephgate::utils
