#include "base/civil.h"

#include <gtest/gtest.h>

namespace ephgate {
namespace {

TEST(Civil, KnownDays) {
  const struct {
    int64_t y;
    int m, d;
    int64_t days;
    int weekday;
  } cases[] = {
      {1970, 1, 1, 0, 4},        {1969, 12, 31, -1, 3},    {2000, 1, 1, 10957, 6}, {2000, 2, 29, 11016, 2},
      {2000, 3, 1, 11017, 3},    {2100, 2, 28, 47540, 0},  {2100, 3, 1, 47541, 1}, {9999, 12, 31, 2932896, 5},
      {1899, 12, 30, -25569, 6}, {1, 1, 1, -719162, 1},    {0, 1, 1, -719528, 6},  {0, 2, 29, -719469, 2},
      {0, 3, 1, -719468, 3},     {-1, 12, 31, -719529, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    const CivilDate got = CivilFromDays(c.days);
    EXPECT_EQ(got.year, c.y) << c.days;
    EXPECT_EQ(got.month, c.m) << c.days;
    EXPECT_EQ(got.day, c.d) << c.days;
    EXPECT_EQ(WeekdayOfDays(c.days), c.weekday) << c.days;
  }
  static_assert(DaysFromCivil(1899, 12, 30) == -25569);
}

TEST(Civil, DaysOutsideTheMonthCountOn) {
  EXPECT_EQ(DaysFromCivil(2000, 3, 0), DaysFromCivil(2000, 2, 29));
  EXPECT_EQ(DaysFromCivil(1970, 1, 32), DaysFromCivil(1970, 2, 1));
  EXPECT_EQ(DaysFromCivil(1970, 1, 366), DaysFromCivil(1971, 1, 1));
}

TEST(Civil, LeapYearsAndMonthLengths) {
  const struct {
    int64_t y;
    bool leap;
  } years[] = {{2000, true}, {1900, false}, {2100, false}, {2024, true},  {2023, false}, {0, true},
               {-4, true},   {-100, false}, {-400, true},  {9999, false}, {1600, true}};
  for (const auto& c : years) {
    EXPECT_EQ(IsLeapYear(c.y), c.leap) << c.y;
    EXPECT_EQ(DaysInMonth(c.y, 2), c.leap ? 29 : 28) << c.y;
    EXPECT_EQ(DaysFromCivil(c.y + 1, 1, 1) - DaysFromCivil(c.y, 1, 1), c.leap ? 366 : 365) << c.y;
  }
  const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m <= 12; m++) EXPECT_EQ(DaysInMonth(2023, m), lengths[m - 1]) << m;
}

// Every day from year -800 to 2800 follows the one before it.
TEST(Civil, ConsecutiveDaysRoundTrip) {
  CivilDate prev = CivilFromDays(DaysFromCivil(-800, 1, 1) - 1);
  for (int64_t z = DaysFromCivil(-800, 1, 1); z < DaysFromCivil(2800, 1, 1); z++) {
    const CivilDate c = CivilFromDays(z);
    const bool nextDay = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    const bool nextMonth = c.year == prev.year && c.month == prev.month + 1 && c.day == 1 &&
                           prev.day == DaysInMonth(prev.year, prev.month);
    const bool nextYear = c.year == prev.year + 1 && c.month == 1 && c.day == 1 && prev.month == 12 && prev.day == 31;
    ASSERT_TRUE(nextDay || nextMonth || nextYear) << z;
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), z);
    ASSERT_EQ(WeekdayOfDays(z), (WeekdayOfDays(z - 1) + 1) % 7) << z;
    prev = c;
  }
}

// Far beyond std::chrono's years, as a Time's seconds can reach.
TEST(Civil, FarYears) {
  for (int64_t y : {int64_t(1) << 42, -(int64_t(1) << 42), int64_t(292277026596), int64_t(-292277022657)}) {
    for (int m : {1, 2, 12}) {
      const int64_t z = DaysFromCivil(y, m, DaysInMonth(y, m));
      const CivilDate c = CivilFromDays(z);
      EXPECT_EQ(c.year, y);
      EXPECT_EQ(c.month, m);
      EXPECT_EQ(c.day, DaysInMonth(y, m));
      EXPECT_EQ(CivilFromDays(z + 1).day, 1) << y;
    }
  }
  const int64_t lowest = INT64_MIN / 86400 - 1;
  const CivilDate c = CivilFromDays(lowest);
  EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), lowest);
}

}  // namespace
}  // namespace ephgate
