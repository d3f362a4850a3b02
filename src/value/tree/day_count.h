#pragma once
// Dates as day counts from 1899-12-30 local time, as the value tree stores
// date nodes.
#include "base/time.h"

namespace ephgate::value {

// A date as a day count: the integer part counts days since the base instant
// 1899-12-30 00:00:00 local wall time (by the zone's rules for that date), the
// fraction is the part of a day (0.5 = 12:00).
class TDateTime {
 public:
  constexpr TDateTime(double v = 0) : v_(v) {}
  constexpr operator double() const { return v_; }
  constexpr double Value() const { return v_; }
  // Base instant plus the whole days as fixed 24-hour spans plus the fraction
  // to the millisecond, in the local zone. Not-a-number gives the zero time;
  // counts beyond the years 1 to 9999 saturate at those limits.
  Time ToTime() const;
  // Stores the day count of t (no zero-time test).
  void WrapTime2Self(const Time& t);

 private:
  double v_;
};

// The base instant of TDateTime, computed once.
const Time& DelphiBaseTime();
// The day count of t; the zero time gives 0.
TDateTime Time2DelphiTime(const Time& t);

}  // namespace ephgate::value
