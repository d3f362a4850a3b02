#pragma once
// Points in time, spans of time and zones.
//
// Time counts seconds since 0001-01-01 00:00:00 UTC plus nanoseconds, and carries
// a zone used for its calendar fields and text forms. The zero Time (year 1,
// no zone) is the "unset" time. Duration is a signed count of nanoseconds.
// Arithmetic saturates instead of overflowing.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace ephgate {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  // "1h2m3.5s", "2m0s", "100ms", "1.5µs", "0s".
  std::string String() const;
  // Rounding/truncation to a multiple of m (m <= 0 returns the value unchanged).
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;
  Duration Abs() const;

  constexpr bool operator==(const Duration&) const = default;
  constexpr auto operator<=>(const Duration&) const = default;
  // Saturating arithmetic.
  Duration operator+(Duration o) const;
  Duration operator-(Duration o) const;
  Duration operator*(int64_t k) const;
  Duration operator-() const;
  // Division by zero gives 0; the one overflowing quotient (minimum / -1) saturates.
  constexpr Duration operator/(int64_t k) const { return Duration(quotient(ns_, k)); }
  constexpr int64_t operator/(Duration o) const { return quotient(ns_, o.ns_); }
  Duration& operator+=(Duration o) { return *this = *this + o; }
  Duration& operator-=(Duration o) { return *this = *this - o; }

  template <class Rep, class Period>
  std::chrono::duration<Rep, Period> ToChrono() const {
    return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(std::chrono::nanoseconds(ns_));
  }
  std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

 private:
  static constexpr int64_t quotient(int64_t a, int64_t b) {
    if (b == 0) return 0;
    if (b == -1) return a == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -a;
    return a / b;
  }
  int64_t ns_ = 0;
};

// 5 * Second, as well as Second * 5.
inline Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60LL * 1000000000};
inline constexpr Duration Hour{3600LL * 1000000000};

// Parses "300ms", "-1.5h", "2h45m", units ns us µs (micro sign or Greek mu) ms s m h;
// a lone "0" needs no unit. False for anything else and for spans out of range.
std::pair<Duration, bool> ParseDuration(const std::string& s);

// A zone: UTC, the machine's local zone (rules of the C library, TZ honoured),
// or a fixed offset with a name. The local zone follows TZ: a changed value
// takes effect at the next lookup.
class Zone {
 public:
  enum class Kind { UTC, Local, Fixed };
  Kind kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  // Abbreviation and offset east of UTC in seconds at the given Unix second.
  std::pair<std::string, int> Lookup(int64_t unix_sec) const;

  Zone(Kind k, std::string name, int offset) : kind_(k), name_(std::move(name)), offset_(offset) {}

 private:
  Kind kind_;
  std::string name_;
  int offset_;
};
using ZonePtr = std::shared_ptr<const Zone>;

// UTC() and Local() are process-wide and never destroyed. Name() of Local() is "Local".
ZonePtr UTC();
ZonePtr Local();
// A fixed zone with an empty name shows its offset ("+0800") where text forms
// print the abbreviation.
ZonePtr FixedZone(const std::string& name, int offset_seconds);

// A Time in UTC keeps no zone object: Date(…, UTC()), In(UTC()) and a parsed "Z"
// give a null Location(), exactly like the zero time, so a zero time in UTC
// compares == to Time().
class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC, no zone.
  Time() = default;

  // Calendar construction in a zone; fields out of range are normalised
  // (month 13 is January of the next year, and so on). A null zone means UTC.
  // A local wall time that is skipped or repeated by a clock change resolves
  // with the offset in effect at the wall time read as UTC, corrected once
  // when that instant is in another period. In Europe/Berlin a skipped 02:30
  // becomes 03:30 summer time and a repeated 02:30 is the second one (winter time).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec, const ZonePtr& zone);
  // From Unix seconds and nanoseconds (nanoseconds may exceed a second), in Local.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t ms);
  static Time UnixMicro(int64_t us);
  // From the internal count (seconds since year 1) and nanoseconds, which may be
  // out of 0..999999999; the inverse of AbsSeconds()/Nanosecond().
  static Time FromAbsSeconds(int64_t abs_sec, int64_t nsec, const ZonePtr& zone);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSec() const;   // seconds since 1970-01-01 UTC
  int64_t UnixNano() const;  // saturating
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  // Seconds since year 1 (the internal count) and the nanosecond within the second.
  int64_t AbsSeconds() const { return sec_; }
  int Nanosecond() const { return nsec_; }

  // Calendar fields in the time's zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1..366
  int Weekday() const;  // 0 = Sunday
  void Clock(int& hour, int& min, int& sec) const;
  void DateParts(int& year, int& month, int& day) const;
  // All calendar fields at once, with a single zone lookup (Year() and friends
  // each do their own). The year is 64-bit: Year() clamps to the int range.
  struct CalendarFields {
    int64_t year = 1;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0, nanosecond = 0;
    int yday = 1;     // 1..366
    int weekday = 1;  // 0 = Sunday
    int offset = 0;   // seconds east of UTC
    std::string zone = "UTC";
  };
  CalendarFields Calendar() const;
  // Abbreviation and offset east of UTC in seconds of the time's zone at this instant.
  std::pair<std::string, int> ZoneInfo() const;
  const ZonePtr& Location() const { return zone_; }  // null means UTC

  Time In(const ZonePtr& zone) const;
  Time ToLocal() const { return In(ephgate::Local()); }
  Time ToUTC() const { return In(ephgate::UTC()); }

  Time Add(Duration d) const;
  Duration Sub(const Time& u) const;  // saturating
  Time AddDate(int years, int months, int days) const;
  Time Truncate(Duration d) const;  // relative to the zero time, as Go does
  Time Round(Duration d) const;
  bool Before(const Time& u) const;
  bool After(const Time& u) const;
  bool Equal(const Time& u) const;  // same instant, whatever the zone
  // Same instant and same zone object.
  bool operator==(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_ && zone_ == u.zone_; }

  // Layout formatting with the reference time Mon Jan 2 15:04:05 MST 2006
  // ("2006-01-02 15:04:05.000", "01-02 15:04:05", "Z07:00", ".999999999", …).
  // Elements: 2006 06 01 1 Jan January 02 2 _2 002 __2 15 3 03 04 4 05 5 PM pm
  // Mon Monday MST -0700 -07:00 -07 -070000 -07:00:00, the Z forms (Z0700 Z07:00
  // Z07 Z070000 Z07:00:00, "Z" for offset 0), fractions .000 ,000 (fixed digits)
  // and .999 ,999 (trailing zeros and the point dropped). Other text is copied.
  std::string Format(const std::string& layout) const;
  void AppendFormat(std::string& out, const std::string& layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST": the default text form.
  std::string String() const;

 private:
  int64_t sec_ = 0;   // since 0001-01-01 00:00:00 UTC
  int32_t nsec_ = 0;  // 0..999999999
  ZonePtr zone_;
};

// Parses text by layout (the elements of Format; the whole text must match;
// missing fields take year 0, January, day 1, 00:00:00). Text without a zone is
// wall time in `zone`. An offset or abbreviation that `zone` uses at that time
// gives a time in `zone`; another offset gives a fixed zone named by the text's
// abbreviation (or unnamed); "Z" and "UTC" give UTC. A null zone reads like a
// plain parse: the default is UTC, and offsets and abbreviations are matched
// against Local(). False on any mismatch or out-of-range field.
std::pair<Time, bool> ParseInLocation(const std::string& layout, const std::string& text, const ZonePtr& zone);

Time Now();
Duration Since(const Time& t);

// Monotonic clock for intervals, unaffected by wall-clock changes.
int64_t MonoNanos();

// Sleeps for d (returns at once for d <= 0).
void Sleep(Duration d);

}  // namespace ephgate
