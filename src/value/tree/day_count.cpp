#include "value/tree/day_count.h"

#include <cmath>

#include "base/civil.h"
#include "base/no_destructor.h"

namespace ephgate::value {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kMsPerDay = 86400000;
// Day numbers of the TDateTime range: 0001-01-01 and 9999-12-31.
constexpr int64_t kMinDelphiDay = -693593;
constexpr int64_t kMaxDelphiDay = 2958465;

constexpr int64_t kDelphiEpochDays = DaysFromCivil(1899, 12, 30);  // -25569

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

const Time& DelphiBaseTime() {
  static const NoDestructor<Time> base(Time::Date(1899, 12, 30, 0, 0, 0, 0, Local()));  // read by tasks at exit too
  return *base;
}

Time TDateTime::ToTime() const {
  double x = v_;
  if (std::isnan(x)) return Time();
  double d = std::trunc(x);
  double f = x - d;
  if (d < static_cast<double>(kMinDelphiDay)) {
    d = static_cast<double>(kMinDelphiDay);
    f = 0;
  } else if (d > static_cast<double>(kMaxDelphiDay)) {
    d = static_cast<double>(kMaxDelphiDay);
    f = 0;
  }
  // A day count is local wall-clock time: whole days on the calendar, the
  // fraction as time of day (to the millisecond).
  int64_t total =
      static_cast<int64_t>(d) * kMsPerDay + static_cast<int64_t>(std::trunc(f * static_cast<double>(kMsPerDay)));
  int64_t days = floorDiv(total, kMsPerDay);
  int64_t ms = total - days * kMsPerDay;
  return Time::Date(1899, 12, static_cast<int>(30 + days), 0, 0, 0, ms * 1000000, Local());
}

void TDateTime::WrapTime2Self(const Time& t) {
  Time lt = t.In(Local());
  auto c = lt.Calendar();
  int64_t days = DaysFromCivil(c.year, c.month, c.day) - kDelphiEpochDays;
  double ns_of_day =
      static_cast<double>((int64_t{c.hour} * 3600 + c.minute * 60 + c.second) * kNsPerSec + c.nanosecond);
  v_ = static_cast<double>(days) + ns_of_day / (static_cast<double>(kMsPerDay) * 1e6);
}

TDateTime Time2DelphiTime(const Time& t) {
  if (t.IsZero()) return TDateTime(0);
  TDateTime d;
  d.WrapTime2Self(t);
  return d;
}

}  // namespace ephgate::value
