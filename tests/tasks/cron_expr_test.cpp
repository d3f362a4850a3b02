#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_tz.h"
#include "tasks/cron_expr.h"

using namespace ephgate;
using namespace ephgate::tasks;

namespace {

// Wall time in the pinned local zone (Europe/Berlin).
Time L(int y, int mo, int d, int h, int mi, int s) { return Time::Date(y, mo, d, h, mi, s, 0, Local()); }

std::string Text(const Time& t) { return t.Format("2006-01-02 15:04:05 MST"); }

struct NextCase {
  const char* exp;
  Time ref;   // reference time of the parse ("*" takes its values)
  Time from;  // argument of GetNextTime
  const char* want;
};

TEST(CronExpTest, NextTimes) {
  const Time t0 = L(2023, 4, 20, 10, 15, 20);  // a Thursday
  const std::vector<NextCase> cases = {
      // Seconds and minutes; a matching time is its own next time.
      {"0 30", t0, t0, "2023-04-20 10:30:00 CEST"},
      {"0 30", t0, L(2023, 4, 20, 10, 30, 0), "2023-04-20 10:30:00 CEST"},
      {"0  30", t0, t0, "2023-04-20 10:30:00 CEST"},  // repeated blanks
      {"0 0 3", t0, t0, "2023-04-21 03:00:00 CEST"},
      // Empty: every second; a fraction of a second starts at the next one.
      {"", t0, t0, "2023-04-20 10:15:20 CEST"},
      {"", t0, t0.Add(500 * Millisecond), "2023-04-20 10:15:21 CEST"},
      // A lone star fixes the seconds to the reference second.
      {"*", t0, t0.Add(Second), "2023-04-20 10:16:20 CEST"},
      // Start and step, the star taking the reference second 37.
      {"*/5", L(2023, 4, 20, 10, 15, 37), L(2023, 4, 20, 10, 15, 38), "2023-04-20 10:15:42 CEST"},
      {"*/5", L(2023, 4, 20, 10, 15, 37), L(2023, 4, 20, 10, 15, 57), "2023-04-20 10:15:57 CEST"},
      {"*/5", L(2023, 4, 20, 10, 15, 37), L(2023, 4, 20, 10, 15, 58), "2023-04-20 10:16:37 CEST"},
      {"0 0 */6", t0, L(2023, 4, 20, 17, 0, 0), "2023-04-20 22:00:00 CEST"},  // 10/6
      {"0 0 */6", t0, L(2023, 4, 20, 23, 0, 0), "2023-04-21 10:00:00 CEST"},
      // An inner star takes the reference minute.
      {"0 * 10", L(2023, 4, 20, 9, 42, 0), L(2023, 4, 20, 9, 0, 0), "2023-04-20 10:42:00 CEST"},
      // Lists (sorted) and ranges.
      {"40,5,20", t0, L(2023, 4, 20, 10, 15, 21), "2023-04-20 10:15:40 CEST"},
      {"40,5,20", t0, L(2023, 4, 20, 10, 15, 41), "2023-04-20 10:16:05 CEST"},
      {"0 10-20", t0, L(2023, 4, 20, 10, 25, 0), "2023-04-20 11:10:00 CEST"},
      // A higher field moving on starts the lower ones from their first match.
      {"0-10 30", t0, L(2023, 4, 20, 10, 15, 5), "2023-04-20 10:30:00 CEST"},
      {"0 30-40 3", t0, L(2023, 4, 20, 10, 35, 20), "2023-04-21 03:30:00 CEST"},
      // Trailing stars are dropped; "?" as day of month counts as day 1.
      {"0 0 12 * * *", t0, t0, "2023-04-20 12:00:00 CEST"},
      {"0 0 12 * * *", t0, L(2023, 4, 20, 13, 0, 0), "2023-04-21 12:00:00 CEST"},
      {"0 0 12 ? * 1", t0, t0, "2023-05-01 12:00:00 CEST"},
      // Day of month: a day April lacks, lists in any order, 0 as the last day.
      {"0 0 12 31", t0, t0, "2023-05-31 12:00:00 CEST"},
      {"0 0 12 15,10", t0, L(2023, 4, 12, 9, 0, 0), "2023-04-15 12:00:00 CEST"},
      {"0 0 12 15,10", t0, L(2023, 4, 5, 9, 0, 0), "2023-04-10 12:00:00 CEST"},
      {"0 0 12 15,10", t0, L(2023, 4, 16, 9, 0, 0), "2023-05-10 12:00:00 CEST"},
      {"0 0 12 0", t0, L(2024, 2, 10, 9, 0, 0), "2024-02-29 12:00:00 CET"},
      {"0 0 12 20", t0, L(2023, 4, 20, 13, 0, 0), "2023-05-20 12:00:00 CEST"},
      {"0 0 12 31", t0, L(2023, 12, 31, 13, 0, 0), "2024-01-31 12:00:00 CET"},
      // Values no cycle has never match, the others do: a list value beyond
      // the cycle, a day above 31, a day too large for 32 bits (not a number:
      // day 1). A step of 0 matches its start alone.
      {"1,70", t0, L(2023, 4, 20, 10, 15, 21), "2023-04-20 10:16:01 CEST"},
      {"70,1,30", t0, L(2023, 4, 20, 10, 15, 31), "2023-04-20 10:16:01 CEST"},
      {"0 0 1,24", t0, t0, "2023-04-21 01:00:00 CEST"},
      {"0 0 12 15,40", t0, L(2023, 4, 16, 9, 0, 0), "2023-05-15 12:00:00 CEST"},
      {"0 0 12 20,99999999999", t0, L(2023, 4, 21, 9, 0, 0), "2023-05-01 12:00:00 CEST"},
      {"0/0", t0, t0, "2023-04-20 10:16:00 CEST"},
      {"*/0", L(2023, 4, 20, 10, 15, 37), L(2023, 4, 20, 10, 15, 38), "2023-04-20 10:16:37 CEST"},
      // A later day starts from its first matching hour.
      {"0 0 10-12 15", t0, L(2023, 4, 14, 11, 30, 0), "2023-04-15 10:00:00 CEST"},
      // Month, weekday (names too) and year are text only; the star in the day
      // of month fixes the reference day.
      {"0 0 12 * 2", t0, L(2023, 4, 20, 13, 0, 0), "2023-05-20 12:00:00 CEST"},
      {"0 0 12 * 7", t0, L(2023, 4, 20, 13, 0, 0), "2023-05-20 12:00:00 CEST"},
      {"0 0 12 * JAN MON 2030", t0, t0, "2023-04-20 12:00:00 CEST"},
      {"0 0 12 20 4 4 2023 beyond the seventh", t0, t0, "2023-04-20 12:00:00 CEST"},
      // Clock changes: 02:30 is skipped in spring, 02:00-03:00 repeated in autumn.
      {"0 30 2", t0, L(2024, 3, 31, 1, 0, 0), "2024-03-31 03:30:00 CEST"},
      {"0 0 3", t0, L(2024, 10, 27, 1, 30, 0), "2024-10-27 03:00:00 CET"},
      {"0 0 2", t0, L(2024, 10, 27, 0, 30, 0), "2024-10-27 02:00:00 CEST"},
      // With a day of month too: the repeated hour's first pass, the skipped
      // wall time on the first time after it.
      {"0 30 2 27", t0, L(2024, 10, 27, 1, 10, 0).Add(Hour), "2024-10-27 02:30:00 CEST"},
      {"0 30 2 27", t0, L(2024, 10, 27, 1, 40, 0).Add(Hour), "2024-10-27 02:30:00 CET"},
      {"0 30 2 27", t0, L(2024, 10, 27, 2, 10, 0), "2024-10-27 02:30:00 CET"},
      {"0 30 2 31", t0, L(2024, 3, 31, 1, 10, 0), "2024-03-31 03:30:00 CEST"},
      {"0 30 2 31", t0, L(2024, 3, 30, 23, 0, 0), "2024-03-31 03:30:00 CEST"},
      {"0 30 2 27", t0, L(2024, 10, 26, 23, 0, 0), "2024-10-27 02:30:00 CEST"},
      // From 02:59:30 summer time the next minute is 02:00 winter time.
      {"0", t0, L(2024, 10, 27, 0, 59, 30).Add(2 * Hour), "2024-10-27 02:00:00 CET"},
  };
  for (const auto& c : cases) {
    CronExp e;
    ASSERT_FALSE(e.ParseTextEx(c.exp, c.ref)) << c.exp;
    EXPECT_EQ(Text(e.GetNextTime(c.from)), c.want) << "'" << c.exp << "' from " << Text(c.from);
  }
}

// Days the clock changes by half an hour, one hour and two hours, in the
// zone of each row; times are written with their offsets.
struct ZoneCase {
  const char* zone;
  const char* exp;
  const char* from;
  const char* want;
};

TEST(CronExpTest, NextTimesAcrossClockChanges) {
  const char* layout = "2006-01-02 15:04:05 -07:00";
  const std::vector<ZoneCase> cases = {
      // Berlin, 02:00 CET to 03:00 CEST: the skipped 02:07 runs fall on 03:07
      // and none is lost; a last day of the month in the skipped hour.
      {"Europe/Berlin", "0,7,19 7 1,2,6,7", "2024-03-31 01:42:15 +01:00", "2024-03-31 03:07:00 +02:00"},
      {"Europe/Berlin", "0,7,19 7 1,2,6,7", "2024-03-31 03:07:01 +02:00", "2024-03-31 03:07:07 +02:00"},
      {"Europe/Berlin", "0,7,19 7 1,2,6,7", "2024-03-31 03:07:20 +02:00", "2024-03-31 06:07:00 +02:00"},
      {"Europe/Berlin", "22 29 2 0", "2024-03-31 01:42:15 +01:00", "2024-03-31 03:29:22 +02:00"},
      // New York: never an hour outside the field; 02:24 and 03:24 are one run.
      {"America/New_York", "0 24 2-15", "2025-03-08 19:45:00 -05:00", "2025-03-09 03:24:00 -04:00"},
      {"America/New_York", "0 24 2-15", "2025-03-09 03:24:01 -04:00", "2025-03-09 04:24:00 -04:00"},
      {"America/New_York", "0 30 1", "2025-11-02 01:40:00 -04:00", "2025-11-02 01:30:00 -05:00"},
      // Lord Howe, 02:00 +11 to 01:30 +1030: minutes and seconds on the wall
      // clock, the second pass of the repeated half hour, not an hour back.
      {"Australia/Lord_Howe", "0-36 0/0", "2025-04-06 01:50:36 +11:00", "2025-04-06 02:00:00 +10:30"},
      {"Australia/Lord_Howe", "41 36", "2025-04-06 01:50:36 +11:00", "2025-04-06 01:36:41 +10:30"},
      {"Australia/Lord_Howe", "36 50 1 6", "2025-04-06 01:50:36 +11:00", "2025-04-06 01:50:36 +11:00"},
      {"Australia/Lord_Howe", "36 50 1 6", "2025-04-06 01:50:37 +11:00", "2025-04-06 01:50:36 +10:30"},
      {"Australia/Lord_Howe", "0 20 1", "2025-04-06 01:50:36 +11:00", "2025-04-07 01:20:00 +10:30"},
      // Lord Howe, 02:00 +1030 to 02:30 +11: a skipped wall time falls half an
      // hour later, also when that is after the start's own wall time.
      {"Australia/Lord_Howe", "0 10 2", "2025-10-05 01:50:00 +10:30", "2025-10-05 02:40:00 +11:00"},
      {"Australia/Lord_Howe", "0 10 2", "2025-10-05 02:35:00 +11:00", "2025-10-05 02:40:00 +11:00"},
      {"Australia/Lord_Howe", "0 50,10 2", "2025-10-05 02:35:00 +11:00", "2025-10-05 02:40:00 +11:00"},
      {"Australia/Lord_Howe", "0 40,20 2", "2025-10-05 02:35:00 +11:00", "2025-10-05 02:40:00 +11:00"},
      {"Australia/Lord_Howe", "0 20 2", "2025-10-05 02:35:00 +11:00", "2025-10-05 02:50:00 +11:00"},
      // Troll, two hours ahead and back.
      {"Antarctica/Troll", "0 30 1", "2024-03-31 00:30:00 +00:00", "2024-03-31 03:30:00 +02:00"},
      {"Antarctica/Troll", "0 30 2", "2024-10-27 02:40:00 +02:00", "2024-10-27 02:30:00 +00:00"},
      {"Antarctica/Troll", "0 30 1,2", "2024-10-27 02:40:00 +02:00", "2024-10-27 01:30:00 +00:00"},
  };
  testutil::ScopedTZ tz;
  for (const auto& c : cases) {
    tz.Set(c.zone);
    auto [from, ok] = ParseInLocation(layout, c.from, Local());
    ASSERT_TRUE(ok) << c.from;
    ASSERT_EQ(from.Format(layout), c.from) << c.zone << ": no such time in the zone's rules";
    CronExp e;
    ASSERT_FALSE(e.ParseTextEx(c.exp, from)) << c.exp;
    EXPECT_EQ(e.GetNextTime(from).Format(layout), c.want) << c.zone << " '" << c.exp << "' from " << c.from;
  }
}

TEST(CronExpTest, FieldsInTheReferenceTimeZone) {
  CronExp e;
  ASSERT_FALSE(e.ParseTextEx("0 0 3", Time()));
  const Time from = Time::Date(2023, 4, 20, 10, 15, 20, 0, UTC());
  EXPECT_EQ(e.GetNextTime(from).Format("2006-01-02 15:04:05 MST"), "2023-04-21 03:00:00 UTC");

  // The stars of every field take the reference values, weekday Sunday 0.
  ASSERT_FALSE(e.ParseTextEx("1 * * * * * 2030", L(2023, 4, 23, 7, 8, 9)));
  EXPECT_EQ(Text(e.GetNextTime(L(2023, 4, 23, 7, 8, 2))), "2023-05-23 07:08:01 CEST");
  EXPECT_EQ(e.dayofmonth, "23");
  EXPECT_EQ(e.month, "4");
  EXPECT_EQ(e.dayofweek, "0");
  EXPECT_EQ(e.year, "2030");
  EXPECT_EQ(e.text, "1 * * * * * 2030");
}

// The day of month moved on to the day a clock change repeats an hour: at
// the time of day in its first pass; on t's own day, t itself.
TEST(CronExpTest, MonthDayInARepeatedHour) {
  CronExp e;
  const Time firstPass = L(2024, 10, 27, 1, 30, 0).Add(Hour);
  EXPECT_EQ(Text(e.getNextForMonthDay("27", L(2024, 10, 26, 2, 30, 0))), "2024-10-27 02:30:00 CEST");
  EXPECT_TRUE(e.getNextForMonthDay("27", firstPass).Equal(firstPass));
  EXPECT_TRUE(e.getNextForMonthDay("5,27", firstPass).Equal(firstPass));
}

TEST(CronExpTest, ParseErrors) {
  const Time ref = L(2023, 4, 20, 10, 15, 37);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"5-70", "exp parse boundary(0..59) err[5-70]"},
      {"0 x", "exp parse val err[x]"},
      {"1,x", "exp parse elem err[1,x]"},
      {"1-2-3", "exp parse boundary err[1-2-3]"},
      {"a/5", "exp parse start/interval err[a/5]"},
      {"*/x", "exp parse start/interval err[37/x]"},  // the text after the replacement
      {"5/60", "exp parse boundary(0..59) err[5/60]"},
      // What never matches, numbers beyond 32 bits, signs.
      {"70/5", "exp parse boundary(0..59) err[70/5]"},
      {"61", "exp parse boundary(0..59) err[61]"},
      {"70", "exp parse boundary(0..59) err[70]"},
      {"0 70", "exp parse boundary(0..59) err[70]"},
      {"0 0 24", "exp parse boundary(0..23) err[24]"},
      {"70,99", "exp parse boundary(0..59) err[70,99]"},
      {"0 0 70-80", "exp parse boundary(0..23) err[70-80]"},
      {"99999999999", "exp parse val err[99999999999]"},
      {"+5", "exp parse val err[+5]"},
      {"0 ? 3", "exp parse val err[?]"},
      {"5-", "exp parse val err[5-]"},
      {"0 0 12 32", "exp parse boundary(0..31) err[32]"},
      {"0 0 12 32,40", "exp parse boundary(0..31) err[32,40]"},
  };
  for (const auto& [exp, want] : cases) {
    CronExp e;
    Error err = e.ParseTextEx(exp, ref);
    ASSERT_TRUE(err) << exp;
    EXPECT_EQ(err.Text(), want) << exp;
  }
}

TEST(CronExpTest, GetIntVal) {
  const std::vector<std::pair<const char*, int64_t>> good = {{"0", 0}, {"007", 7}, {"2147483647", 2147483647}};
  for (const auto& [s, want] : good) {
    int64_t v = -5;
    EXPECT_TRUE(CronExpGetIntVal(s, v)) << s;
    EXPECT_EQ(v, want) << s;
  }
  for (const char* s : {"", "2147483648", "-1", "+1", "1a", " 1", "1 "}) {
    int64_t v = -5;
    EXPECT_FALSE(CronExpGetIntVal(s, v)) << s;
    EXPECT_EQ(v, -5) << s;
  }
  EXPECT_EQ(CronExp::innerGetIntVal("x", 1), 1);
}

}  // namespace
