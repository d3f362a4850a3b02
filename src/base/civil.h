#pragma once
// The proleptic Gregorian calendar over day counts since 1970-01-01, for any
// 64-bit year whose day count fits (|year| well below 2^50). std::chrono's
// calendar covers only years -32767..32767, so it does the dates within one
// 400-year cycle (146097 days, the calendar's whole period) and the cycles
// are counted apart.
#include <chrono>
#include <cstdint>

namespace ephgate {

inline constexpr int64_t kSecPerDay = 86400;

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

namespace civil_detail {

// Floor division for a positive divisor.
constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

constexpr int64_t kCycleYears = 400;
constexpr int64_t kCycleDays = 146097;
// The cycle that holds 1970: years 1600..1999.
constexpr int kBaseYear = 1600;

}  // namespace civil_detail

constexpr bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days in month m (1..12) of year y.
constexpr int DaysInMonth(int64_t y, int m) {
  using namespace std::chrono;
  const int64_t cycles = civil_detail::floorDiv(y - civil_detail::kBaseYear, civil_detail::kCycleYears);
  const int inCycle = int(y - cycles * civil_detail::kCycleYears);
  return int(unsigned(year_month_day_last(year(inCycle), month_day_last(month(unsigned(m)))).day()));
}

// Days since 1970-01-01 of day d of month m (1..12) of year y; a day outside
// the month counts on from its first (d = 0 is the last day of the month before).
constexpr int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  using namespace std::chrono;
  const int64_t cycles = civil_detail::floorDiv(y - civil_detail::kBaseYear, civil_detail::kCycleYears);
  const int inCycle = int(y - cycles * civil_detail::kCycleYears);
  const sys_days first = year(inCycle) / month(unsigned(m)) / day(1);
  return cycles * civil_detail::kCycleDays + first.time_since_epoch().count() + (d - 1);
}

// The date of a day count since 1970-01-01.
constexpr CivilDate CivilFromDays(int64_t days) {
  using namespace std::chrono;
  const int64_t base = sys_days(year(civil_detail::kBaseYear) / January / 1).time_since_epoch().count();
  const int64_t cycles = civil_detail::floorDiv(days - base, civil_detail::kCycleDays);
  const year_month_day ymd{sys_days(std::chrono::days(days - cycles * civil_detail::kCycleDays))};
  return {int64_t(int(ymd.year())) + cycles * civil_detail::kCycleYears, int(unsigned(ymd.month())),
          int(unsigned(ymd.day()))};
}

// The weekday of a day count since 1970-01-01: 0 Sunday .. 6 Saturday.
constexpr int WeekdayOfDays(int64_t days) {
  return int(std::chrono::weekday(std::chrono::sys_days(std::chrono::days(days))).c_encoding());
}

}  // namespace ephgate
