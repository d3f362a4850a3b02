#pragma once
// Text forms of points in time and spans, a lenient date parser, flags read
// from text, file-name placeholders filled from a time, and the small calendar
// and grid computations of the time wheel and cron.
//
// Every formatter prints the fields in the time's own zone. The zero time
// (year 1, nothing below) is "unset": the forms numbered 2 and up print "" for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace ephgate::utils {

// Reference values, fixed from the first use on.
// 1970-01-01 00:00:00 UTC, carried in the local zone.
const Time& UnixZeroTime();
// 0000-01-01 00:00:00 UTC: the origin of clock texts read by ParseDuration.
const Time& ZeroClockTime();

// The current point in time in the local zone.
inline Time Now() { return ephgate::Now(); }

// "2024-03-05 07:08:09" of the current local time.
std::string NowString();
// "2024-03-05 07:08:09"; the zero time prints as "0001-01-01 00:00:00".
std::string DateTimeString(const Time& t);
// As DateTimeString, "" for the zero time.
std::string DateTimeString2(const Time& t);
// With milliseconds, truncated, trailing zeros and a bare point dropped
// ("07:08:09.123", "07:08:09.12", "07:08:09"); "" for the zero time.
std::string DateTimeString3(const Time& t);
// "0305 07:08:09"; "" for the zero time.
std::string DateTimeStringForShortShow(const Time& t);

// Reads a date text in one of the usual forms, as wall time in zone (null: UTC):
// "2006-01-02 15:04:05" (fraction after '.' or ',' allowed), "2006/01/02 15:04:05",
// "2006-01-02/15:04:05", "2006-01-02T15:04:05Z" (the Z is a letter, not UTC),
// "20060102150405", "2006/01/02", "2006-01-02", "20060102". The hour may have one
// digit. Empty or unreadable text gives def.
Time TryStrToTime(std::string_view text, const ZonePtr& zone, const Time& def);
// Reads text by a layout of the reference time (Time::Format notation) as wall
// time in zone; empty or unreadable text gives def.
Time StrToTimeDef(std::string_view text, const std::string& layout, const ZonePtr& zone, const Time& def);

// "" gives def; "true", "TRUE", "1", "YES", "yes" and "是" give true; anything else false.
bool TryStrToBool(std::string_view text, bool def);

// Replaces the placeholders $yyyy$ $yy$ $mm$ $dd$ $hh$ $mi$ $ss$ $doy$ $hc$ $HC$
// $qu$ $timeid$ (each also with '#' in place of '$') by fields of t.
std::string ParseTimeFmt(std::string_view pattern, const Time& t);
// Day of the year as three digits, "001".."366".
std::string DayOfYear(const Time& t);
// The hour as a letter: 'a' for 0 to 'x' for 23 (upper case: 'A' to 'X').
std::string ToHourChr(const Time& t);
std::string ToHourChrUpcase(const Time& t);

// "1天 1时 1分 1秒" with zero parts left out; "" for zero and negative counts.
std::string HumanTimeStr(int64_t secs);
// "1h0m0s", "1m1s", "59s", "1.5µs", "2ms", "0s", "-2s"; spans of a second or
// more drop the part below a second.
std::string DurationStr(Duration d);
// "1h30m", "1.5s", … or a clock text "12:30", "12:30:05", "1230", "12" read as a
// span since midnight; anything else gives 0.
Duration ParseDuration(std::string_view text);

// t shown in the zone that ref selects: local for the unset zero time and for
// UnixZeroTime, UTC for other times at or before the epoch, else ref's own zone.
Time LocationCopy(const Time& t, const Time& ref);
// True for the zero time and for every time whose whole Unix seconds are <= 0.
bool TimeIsUnixZero(const Time& t);
// The grid point of the interval (whole seconds, at least 1) at or before t,
// moved n intervals on; the grid counts from the Unix epoch.
Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t n);

bool IsLeapYear(int year);
// Days of the month; 0 for a month number outside 1..12.
int GetMonthDayN(int year, int month);
// Year and month of the following month.
std::pair<int, int> NextMonthYM(int year, int month);

}  // namespace ephgate::utils
