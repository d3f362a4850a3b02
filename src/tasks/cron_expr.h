#pragma once
// CronExp: a cron-like expression of the framework's own dialect and the next
// point in time it names.
//
// Fields, separated by blanks (repeated blanks are skipped): seconds, minutes,
// hours, day of month, month, day of week, year; fields beyond the seventh are
// ignored. Trailing fields that are "*", "?" or empty are dropped (the first
// field is always kept); a dropped seconds, minutes or hours field matches any
// value. Every "*" inside a kept field stands for the reference time's own
// value of that field, so "*/5" parsed at second 37 means "37/5".
//
// Seconds (0..59), minutes (0..59) and hours (0..23) take a value "v", a range
// "a-b", a list "a,b,c" or a start and step "s/i" (s, s+i, … up to the end of
// the field's cycle, in every cycle; a step of 0: s alone). List values
// beyond the cycle never match ("1,70" is "1"). The day of month is a day or
// a list of days: 0 is the last day of the month, a part that is not a number
// counts as day 1, a day above 31 never matches, and a day the month lacks
// moves on to the next month that has it. What can never match at all (a
// value, a range end or a start beyond the cycle, a list or day of month
// without a value that can match) is refused, so every accepted expression
// names a time.
//
// The next time is the earliest matching one: when a higher field moves on,
// the lower fields start again from their first match.
// Month, day of week and year are kept as text and never change the times.
//
// Times are computed on the wall clock of the time's own zone and mapped to
// its instants once, for a clock change of any size (half an hour, one hour,
// two hours): a wall time that a clock change skips falls as much later as
// the clock moved ahead (02:07 on 03:07 when the clock jumps from 02:00 to
// 03:00, on 02:37 when it jumps from 02:00 to 02:30), and a wall time that a
// clock change repeats matches in both of its passes. The next time is the
// earliest instant so named at or after the start: from the first pass of a
// repeated hour, an earlier wall time in its second pass can come first, and
// a wall time just after a jump ahead before a skipped one that falls later.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ephgate::tasks {

// One numeric field (seconds, minutes or hours) of an expression.
class CronExpItem {
 public:
  // A step function: from a time t whose field holds x, the first time at or
  // after t whose field matches, moved by whole units of the field as fixed
  // spans (CronExp hands them wall times as UTC times, where no clock change
  // breaks that).
  using StepFunc = Time (CronExpItem::*)(const Time& t, int64_t x) const;

  int64_t Min = 0, Max = 0;         // range a-b
  int64_t Start = 0, Interval = 0;  // s/i
  std::vector<int64_t> Vals;        // list, ascending
  int64_t Val = -1;                 // single value; -1 matches any value
  int64_t CycleMin = 0, CycleMax = 0;
  Duration UnitDuration;
  StepFunc NextValFunc = &CronExpItem::getNextVal_T0;

  // Makes the item match any value.
  void Reset() { NextValFunc = &CronExpItem::getNextVal_T0; }
  Time NextVal(const Time& t, int64_t x) const { return (this->*NextValFunc)(t, x); }

  Time getNextVal_T0(const Time& t, int64_t x) const;
  Time getNextVal_Val(const Time& t, int64_t x) const;
  Time getNextVal_Boundary(const Time& t, int64_t x) const;
  Time getNextVal_Vals(const Time& t, int64_t x) const;
  Time getNextVal_Interval(const Time& t, int64_t x) const;

 private:
  // t moved on by n units (n >= 0).
  Time advance(const Time& t, int64_t n) const;
  // Units from x to the value v of the next cycle.
  int64_t toNextCycle(int64_t v, int64_t x) const { return v + CycleMax - CycleMin - x + 1; }
};

// Parses one numeric field with its cycle cmin..cmax and unit. Errors:
// "exp parse boundary err[%s]" (a range side that is not a number),
// "exp parse elem err[%s]" (a list part), "exp parse start/interval err[%s]",
// "exp parse val err[%s]", and "exp parse boundary(%d..%d) err[%s]" for a
// value, range end or start outside the cycle, a list without a value within
// it, or a step beyond the cycle maximum.
// "*" or an empty text makes the item match any value.
Error ParseExpItem(CronExpItem& item, const std::string& text, int64_t cmin, int64_t cmax, Duration unit);

// True and the value when s is a whole decimal number (digits only, the first
// one included: no sign, no blanks) within the 32-bit signed range.
bool CronExpGetIntVal(std::string_view s, int64_t& out);

class CronExp {
 public:
  CronExpItem seconds, minutes, hours;
  std::string dayofmonth;  // "" when absent
  std::string month;
  std::string dayofweek;
  std::string year;
  std::string text;  // the whole expression as given

  // ParseTextEx with the current time + 1 s as reference time.
  Error ParseText(const std::string& s);
  // Parses s; "*" takes the reference time's values (in its zone). Stops at
  // the first numeric field that fails (the expression must then not be used).
  // A day of month whose parts are all numbers above 31 is refused as out of
  // its range 0..31.
  Error ParseTextEx(const std::string& s, const Time& ref);

  // The first matching time at or after t, as a whole second in t's zone. A
  // time with a fraction of a second starts at the next whole second; the
  // zero time at the current time + 1 s.
  Time GetNextTime(const Time& t) const;
  // The first day at or after t's day that the day-of-month text names, at
  // t's time of day (t itself on its own day; in the first pass of an hour a
  // clock change repeats, on the time it falls on where one skips it); t
  // itself when no day within the next four months fits.
  Time getNextForMonthDay(const std::string& dom, const Time& t) const;

  static bool getIntVal(std::string_view s, int64_t& out) { return CronExpGetIntVal(s, out); }
  // The value of s, or def when s is not a number.
  static int64_t innerGetIntVal(std::string_view s, int64_t def);

 private:
  // On wall times (UTC times with the wall clock's fields): the first time
  // at or after t whose seconds, minutes and hours match; the first at or
  // after wall whose day matches too; getNextForMonthDay's day.
  Time nextTimeOfDay(const Time& t) const;
  Time nextWallTime(const Time& wall) const;
  Time monthDayOnWall(const std::string& dom, const Time& wall) const;
};

}  // namespace ephgate::tasks
