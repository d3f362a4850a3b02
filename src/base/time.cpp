// Times, durations and zones.
//
// The calendar is the proleptic Gregorian one, computed with 64-bit day counts
// (civil-from-days) so that every representable second has fields. Arithmetic
// that could leave the 64-bit range goes through 128-bit intermediates and is
// clamped. The local zone has the C library's rules: read from its zone file
// (or, for rules given in TZ itself, from localtime_r), they give offset and
// abbreviation of an instant, and wall times are resolved by looking up twice.
#include "base/time.h"

#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/civil.h"
#include "base/no_destructor.h"
#include "base/zone_rules.h"

namespace ephgate {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kNsPerSec = 1000000000;
// Seconds and days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToAbs = 62135596800LL;
constexpr int64_t kDaysAbsToUnix = 719162;

int64_t clamp128(__int128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return int64_t(v);
}
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
// Floor division and modulo for a positive divisor.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b < 0) --q;
  return q;
}
int64_t floorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// A date with its day of the year (1..366) and weekday (0 Sunday).
struct WallDate {
  CivilDate date;
  int yday, weekday;
};

WallDate wallDate(int64_t days) {
  const CivilDate c = CivilFromDays(days);
  return {c, int(days - DaysFromCivil(c.year, 1, 1) + 1), WeekdayOfDays(days)};
}

// The wall clock of an instant at an offset: days since 1970 and second of the day.
struct Wall {
  int64_t days;
  int sec;
};
Wall wallOf(int64_t abs_sec, int offset) {
  int64_t days = floorDiv(abs_sec, kSecPerDay) - kDaysAbsToUnix;
  int64_t rem = floorMod(abs_sec, kSecPerDay) + offset;
  days += floorDiv(rem, kSecPerDay);
  return {days, int(floorMod(rem, kSecPerDay))};
}

ZonePtr normZone(const ZonePtr& z) { return z && z->kind() != Zone::Kind::UTC ? z : nullptr; }

std::pair<std::string, int> lookupZone(const ZonePtr& z, int64_t unix_sec) {
  if (!z) return {"UTC", 0};
  return z->Lookup(unix_sec);
}

// ---- local zone ----

// Abbreviation and offset of the local zone at an instant. The name lives as
// long as the process: it belongs to rules that are never freed or to the C
// library's own names.
std::pair<std::string_view, int> localLookup(int64_t unix_sec) {
  // Rules repeat every 400 years (a whole number of weeks); instants far out are
  // moved by whole cycles into the range the C library handles. Before the first
  // transition of any zone the offset is constant, so the past is safe to move too.
  constexpr int64_t kCycle = 146097 * kSecPerDay;
  constexpr int64_t kLimit = int64_t(1) << 41;  // about year 71700; glibc loses the rules far beyond
  if (unix_sec > kLimit) {
    unix_sec -= ((unix_sec - kLimit) / kCycle + 1) * kCycle;
  } else if (unix_sec < -kLimit) {
    unix_sec += ((-kLimit - unix_sec) / kCycle + 1) * kCycle;
  }
  if (const ZoneRules* rules = LocalZoneRules()) {
    auto [name, offset] = rules->Lookup(unix_sec);
    return {*name, offset};
  }
  time_t t = time_t(unix_sec);
  struct tm tm{};
  if (!localtime_r(&t, &tm)) return {"UTC", 0};
  return {tm.tm_zone ? std::string_view(tm.tm_zone) : std::string_view(), int(tm.tm_gmtoff)};
}

// The offset alone, without making the name.
int offsetAt(const Zone& z, int64_t unix_sec) {
  return z.kind() == Zone::Kind::Local ? localLookup(unix_sec).second : z.Lookup(unix_sec).second;
}

// The (name, offset) pairs a zone uses around an instant, for reading abbreviations.
std::vector<std::pair<std::string, int>> zonesNear(const ZonePtr& z, int64_t unix_sec) {
  std::vector<std::pair<std::string, int>> out;
  if (!z) {
    out.emplace_back("UTC", 0);
    return out;
  }
  if (z->kind() != Zone::Kind::Local) {
    out.push_back(z->Lookup(unix_sec));
    return out;
  }
  // Probe a year around the instant, month by month: that finds both the
  // standard and the daylight saving names in use.
  for (int k = 0; k <= 12; ++k) {
    int64_t step = int64_t((k + 1) / 2) * 30 * kSecPerDay;
    auto zi = z->Lookup(k % 2 ? satAdd(unix_sec, step) : satSub(unix_sec, step));
    bool seen = false;
    for (const auto& e : out) seen = seen || e == zi;
    if (!seen) out.push_back(std::move(zi));
  }
  return out;
}

// Offset of a named zone of z at an instant: first a zone of that name that is in
// effect there, else any zone of that name.
std::optional<int> lookupName(const ZonePtr& z, const std::string& name, int64_t unix_sec) {
  auto zones = zonesNear(z, unix_sec);
  for (const auto& [n, off] : zones) {
    if (n != name) continue;
    auto at = lookupZone(z, satSub(unix_sec, off));
    if (at.first == name) return at.second;
  }
  for (const auto& [n, off] : zones) {
    if (n == name) return off;
  }
  return std::nullopt;
}

// Seconds since year 1 of a wall time given as (possibly unnormalised) fields in
// 64 bits, resolved in zone z.
int64_t resolveWall(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec, int64_t& nsec,
                    const ZonePtr& z) {
  // Normalise month into year, then nanoseconds up to days, as Go does.
  int64_t m = month - 1;
  year += floorDiv(m, 12);
  m = floorMod(m, 12);
  __int128 s = __int128(sec) + floorDiv(nsec, kNsPerSec);
  nsec = floorMod(nsec, kNsPerSec);
  s += __int128(min) * 60 + __int128(hour) * 3600;
  __int128 days_extra = s / kSecPerDay;
  s %= kSecPerDay;
  if (s < 0) {
    s += kSecPerDay;
    --days_extra;
  }
  // Years this far out are beyond any representable second anyway.
  constexpr int64_t kYearLimit = int64_t(1) << 42;
  if (year > kYearLimit) year = kYearLimit;
  if (year < -kYearLimit) year = -kYearLimit;
  __int128 days = __int128(DaysFromCivil(year, int(m) + 1, 1)) + (__int128(day) - 1) + days_extra;
  __int128 wall_unix = days * kSecPerDay + s;
  int64_t unix = clamp128(wall_unix);
  if (z) {
    // Offset at the wall time read as UTC; when the instant that gives is in a
    // period with another offset, take that period's offset.
    int off = offsetAt(*z, unix);
    if (off != 0) {
      int off2 = offsetAt(*z, satSub(unix, off));
      if (off2 != off) off = off2;
    }
    wall_unix -= off;
  }
  return clamp128(wall_unix + kUnixToAbs);
}

constexpr const char* kLongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---- layout elements ----

enum Std {
  kNone = 0,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  kISO8601TZ,              // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", … trailing zeros kept
  kFracSecond9,            // ".9", ".99", … trailing zeros dropped
};

bool needsDate(int s) { return (s >= kLongMonth && s <= kZeroYearDay) || s == kLongYear || s == kYear; }
bool needsClock(int s) { return (s >= kHour && s <= kZeroSecond) || s == kPM || s == kpm; }
bool isISOZ(int s) { return s >= kISO8601TZ && s <= kISO8601ColonSecondsTZ; }

struct Chunk {
  std::string_view prefix;
  int std = kNone;
  std::string_view suffix;
  int digits = 0;  // fraction digits
  char sep = '.';  // fraction separator
};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The text before the first layout element, the element and the text after it.
Chunk nextChunk(std::string_view l) {
  auto at = [&](size_t i, size_t n, int std) {
    Chunk c;
    c.prefix = l.substr(0, i);
    c.std = std;
    c.suffix = l.substr(i + n);
    return c;
  };
  auto has = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  for (size_t i = 0; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(i, 7, kLongMonth);
          if (!startsWithLower(l.substr(i + 3))) return at(i, 3, kMonth);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(i, 6, kLongWeekDay);
          if (!startsWithLower(l.substr(i + 3))) return at(i, 3, kWeekDay);
        }
        if (has(i, "MST")) return at(i, 3, kTZ);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr int k0x[6] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return at(i, 2, k0x[l[i + 1] - '1']);
        }
        if (has(i, "002")) return at(i, 3, kZeroYearDay);
        break;
      case '1':
        if (has(i, "15")) return at(i, 2, kHour);
        return at(i, 1, kNumMonth);
      case '2':
        if (has(i, "2006")) return at(i, 4, kLongYear);
        return at(i, 1, kDay);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal underscore and the long year.
          if (has(i + 1, "2006")) return at(i + 1, 4, kLongYear);
          return at(i, 2, kUnderDay);
        }
        if (has(i, "__2")) return at(i, 3, kUnderYearDay);
        break;
      case '3': return at(i, 1, kHour12);
      case '4': return at(i, 1, kMinute);
      case '5': return at(i, 1, kSecond);
      case 'P':
        if (has(i, "PM")) return at(i, 2, kPM);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, 2, kpm);
        break;
      case '-':
        if (has(i, "-070000")) return at(i, 7, kNumSecondsTz);
        if (has(i, "-07:00:00")) return at(i, 9, kNumColonSecondsTZ);
        if (has(i, "-0700")) return at(i, 5, kNumTZ);
        if (has(i, "-07:00")) return at(i, 6, kNumColonTZ);
        if (has(i, "-07")) return at(i, 3, kNumShortTZ);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, 7, kISO8601SecondsTZ);
        if (has(i, "Z07:00:00")) return at(i, 9, kISO8601ColonSecondsTZ);
        if (has(i, "Z0700")) return at(i, 5, kISO8601TZ);
        if (has(i, "Z07:00")) return at(i, 6, kISO8601ColonTZ);
        if (has(i, "Z07")) return at(i, 3, kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a fraction when the run of digits ends here.
          if (!isDigitAt(l, j)) {
            Chunk c = at(i, j - i, ch == '0' ? kFracSecond0 : kFracSecond9);
            c.digits = int(j - (i + 1));
            c.sep = l[i];
            return c;
          }
        }
        break;
      default: break;
    }
  }
  Chunk c;
  c.prefix = l;
  return c;
}

// Decimal x, zero-padded to width digits, with a leading '-' when negative.
void appendInt(std::string& b, int64_t x, int width) {
  uint64_t u = x < 0 ? 0 - uint64_t(x) : uint64_t(x);
  if (x < 0) b += '-';
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int pad = width - n; pad > 0; --pad) b += '0';
  while (n > 0) b += tmp[--n];
}

void appendNano(std::string& b, int nanosec, const Chunk& c) {
  bool trim = c.std == kFracSecond9;
  int n = c.digits < 9 ? c.digits : 9;
  if (trim && (n == 0 || nanosec == 0)) return;
  b += c.sep;
  std::string digits;
  appendInt(digits, nanosec, 9);
  b.append(digits, 0, size_t(n));
  if (trim) {
    while (!b.empty() && b.back() == '0') b.pop_back();
    if (!b.empty() && b.back() == c.sep) b.pop_back();
  }
}

}  // namespace

// ================= Duration =================

double Duration::Seconds() const {
  int64_t sec = ns_ / kNsPerSec, nsec = ns_ % kNsPerSec;
  return double(sec) + double(nsec) / 1e9;
}
double Duration::Minutes() const {
  int64_t min = ns_ / Minute.ns_, nsec = ns_ % Minute.ns_;
  return double(min) + double(nsec) / (60 * 1e9);
}
double Duration::Hours() const {
  int64_t hour = ns_ / Hour.ns_, nsec = ns_ % Hour.ns_;
  return double(hour) + double(nsec) / (60 * 60 * 1e9);
}

namespace {
// Writes the fraction of v with prec digits right to left, omitting trailing
// zeros and the point when nothing remains; returns v without the fraction.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}
void fmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
}
}  // namespace

std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  bool neg = ns_ < 0;
  uint64_t u = neg ? 0 - uint64_t(ns_) : uint64_t(ns_);
  if (u < uint64_t(kNsPerSec)) {
    // Below a second the unit follows the size: 1.2ms, 3µs, 15ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - size_t(w));
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (uint64_t(r) + uint64_t(r) < uint64_t(m.ns_)) return Duration(ns_ + r);
    return Duration(clamp128(__int128(ns_) - m.ns_ + r));
  }
  if (uint64_t(r) + uint64_t(r) < uint64_t(m.ns_)) return Duration(ns_ - r);
  return Duration(clamp128(__int128(ns_) + m.ns_ - r));
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == kI64Min) return Duration(kI64Max);
  return Duration(-ns_);
}

Duration Duration::operator+(Duration o) const { return Duration(satAdd(ns_, o.ns_)); }
Duration Duration::operator-(Duration o) const { return Duration(satSub(ns_, o.ns_)); }
Duration Duration::operator*(int64_t k) const { return Duration(clamp128(__int128(ns_) * k)); }
Duration Duration::operator-() const { return Duration(ns_ == kI64Min ? kI64Max : -ns_); }

std::pair<Duration, bool> ParseDuration(const std::string& text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  const std::pair<Duration, bool> bad{Duration(), false};
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Duration(), true};
  if (s.empty()) return bad;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return bad;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return bad;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps as many digits as fit, ignores the rest.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return bad;  // ".s"
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return bad;
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;  // micro sign, Greek mu
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = uint64_t(kNsPerSec);
    else if (u == "m")
      unit = 60 * uint64_t(kNsPerSec);
    else if (u == "h")
      unit = 3600 * uint64_t(kNsPerSec);
    else
      return bad;
    if (v > kLimit / unit) return bad;
    v *= unit;
    if (f > 0) {
      // The fraction times the unit is below one hour in nanoseconds, so it converts safely.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return bad;
    }
    d += v;
    if (d > kLimit) return bad;
  }
  if (neg) return {Duration(int64_t(0 - d)), true};
  if (d > kLimit - 1) return bad;
  return {Duration(int64_t(d)), true};
}

// ================= Zones =================

std::pair<std::string, int> Zone::Lookup(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::UTC: return {"UTC", 0};
    case Kind::Local: {
      auto [name, offset] = localLookup(unix_sec);
      return {std::string(name), offset};
    }
    case Kind::Fixed: break;
  }
  return {name_, offset_};
}

ZonePtr UTC() {
  static const NoDestructor<ZonePtr> z(std::make_shared<const Zone>(Zone::Kind::UTC, "UTC", 0));
  return *z;
}

ZonePtr Local() {
  static const NoDestructor<ZonePtr> z(std::make_shared<const Zone>(Zone::Kind::Local, "Local", 0));
  return *z;
}

ZonePtr FixedZone(const std::string& name, int offset_seconds) {
  return std::make_shared<const Zone>(Zone::Kind::Fixed, name, offset_seconds);
}

// ================= Time =================

Time Time::FromAbsSeconds(int64_t abs_sec, int64_t nsec, const ZonePtr& zone) {
  Time t;
  t.sec_ = satAdd(abs_sec, floorDiv(nsec, kNsPerSec));
  t.nsec_ = int32_t(floorMod(nsec, kNsPerSec));
  t.zone_ = normZone(zone);
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec, const ZonePtr& zone) {
  ZonePtr z = normZone(zone);
  int64_t ns = nsec;
  int64_t abs = resolveWall(year, month, day, hour, min, sec, ns, z);
  return FromAbsSeconds(abs, ns, z);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  return FromAbsSeconds(clamp128(__int128(sec) + kUnixToAbs), nsec, Local());
}
Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, ms % 1000 * 1000000); }
Time Time::UnixMicro(int64_t us) { return Unix(us / 1000000, us % 1000000 * 1000); }

int64_t Time::UnixSec() const { return satSub(sec_, kUnixToAbs); }
int64_t Time::UnixNano() const { return clamp128((__int128(sec_) - kUnixToAbs) * kNsPerSec + nsec_); }
int64_t Time::UnixMilli() const { return clamp128((__int128(sec_) - kUnixToAbs) * 1000 + nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return clamp128((__int128(sec_) - kUnixToAbs) * 1000000 + nsec_ / 1000); }

std::pair<std::string, int> Time::ZoneInfo() const { return lookupZone(zone_, UnixSec()); }

Time::CalendarFields Time::Calendar() const {
  CalendarFields f;
  auto [name, offset] = ZoneInfo();
  Wall w = wallOf(sec_, offset);
  const WallDate c = wallDate(w.days);
  f.year = c.date.year;
  f.month = c.date.month;
  f.day = c.date.day;
  f.yday = c.yday;
  f.weekday = c.weekday;
  f.hour = w.sec / 3600;
  f.minute = w.sec / 60 % 60;
  f.second = w.sec % 60;
  f.nanosecond = nsec_;
  f.offset = offset;
  f.zone = std::move(name);
  return f;
}

namespace {
int clampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return int(v);
}
}  // namespace

int Time::Year() const { return clampInt(Calendar().year); }
int Time::Month() const { return Calendar().month; }
int Time::Day() const { return Calendar().day; }
int Time::Hour() const { return Calendar().hour; }
int Time::Minute() const { return Calendar().minute; }
int Time::Second() const { return Calendar().second; }
int Time::YearDay() const { return Calendar().yday; }
int Time::Weekday() const { return Calendar().weekday; }

void Time::Clock(int& hour, int& min, int& sec) const {
  auto f = Calendar();
  hour = f.hour;
  min = f.minute;
  sec = f.second;
}

void Time::DateParts(int& year, int& month, int& day) const {
  auto f = Calendar();
  year = clampInt(f.year);
  month = f.month;
  day = f.day;
}

Time Time::In(const ZonePtr& zone) const {
  Time t = *this;
  t.zone_ = normZone(zone);
  return t;
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.Nanoseconds() / kNsPerSec;
  int64_t nsec = nsec_ + d.Nanoseconds() % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++dsec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNsPerSec;
  }
  Time t = *this;
  t.sec_ = satAdd(sec_, dsec);
  t.nsec_ = int32_t(nsec);
  return t;
}

Duration Time::Sub(const Time& u) const {
  return Duration(clamp128((__int128(sec_) - u.sec_) * kNsPerSec + (nsec_ - u.nsec_)));
}

Time Time::AddDate(int years, int months, int days) const {
  auto f = Calendar();
  int64_t ns = nsec_;
  int64_t abs = resolveWall(f.year + years, int64_t(f.month) + months, int64_t(f.day) + days, f.hour, f.minute,
                            f.second, ns, zone_);
  return FromAbsSeconds(abs, ns, zone_);
}

namespace {
// Remainder of t's distance from the zero time modulo d (> 0), in [0, d).
int64_t remainderSinceZero(int64_t sec, int32_t nsec, int64_t d) {
  __int128 total = __int128(sec) * kNsPerSec + nsec;
  __int128 r = total % d;
  if (r < 0) r += d;
  return int64_t(r);
}
}  // namespace

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  return Add(Duration(-remainderSinceZero(sec_, nsec_, d.Nanoseconds())));
}

Time Time::Round(Duration d) const {
  int64_t m = d.Nanoseconds();
  if (m <= 0) return *this;
  int64_t r = remainderSinceZero(sec_, nsec_, m);
  if (uint64_t(r) + uint64_t(r) < uint64_t(m)) return Add(Duration(-r));
  return Add(Duration(m - r));
}

bool Time::Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
bool Time::After(const Time& u) const { return u.Before(*this); }
bool Time::Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }

// ================= Format =================

void Time::AppendFormat(std::string& b, const std::string& layout_text) const {
  std::string_view layout = layout_text;
  std::optional<CalendarFields> f;
  std::pair<std::string, int> zi;
  bool have_zone = false;
  auto zone = [&]() -> const std::pair<std::string, int>& {
    if (!have_zone) {
      zi = f ? std::pair<std::string, int>{f->zone, f->offset} : ZoneInfo();
      have_zone = true;
    }
    return zi;
  };
  while (!layout.empty()) {
    Chunk c = nextChunk(layout);
    b.append(c.prefix);
    if (c.std == kNone) break;
    layout = c.suffix;
    if (!f && (needsDate(c.std) || needsClock(c.std))) f = Calendar();
    switch (c.std) {
      case kYear: {
        int64_t y = f->year % 100;
        appendInt(b, y < 0 ? -y : y, 2);
        break;
      }
      case kLongYear: appendInt(b, f->year, 4); break;
      case kMonth: b.append(kShortMonthNames[f->month - 1]); break;
      case kLongMonth: b.append(kLongMonthNames[f->month - 1]); break;
      case kNumMonth: appendInt(b, f->month, 0); break;
      case kZeroMonth: appendInt(b, f->month, 2); break;
      case kWeekDay: b.append(kShortDayNames[f->weekday]); break;
      case kLongWeekDay: b.append(kLongDayNames[f->weekday]); break;
      case kDay: appendInt(b, f->day, 0); break;
      case kUnderDay:
        if (f->day < 10) b += ' ';
        appendInt(b, f->day, 0);
        break;
      case kZeroDay: appendInt(b, f->day, 2); break;
      case kUnderYearDay:
        if (f->yday < 100) {
          b += ' ';
          if (f->yday < 10) b += ' ';
        }
        appendInt(b, f->yday, 0);
        break;
      case kZeroYearDay: appendInt(b, f->yday, 3); break;
      case kHour: appendInt(b, f->hour, 2); break;
      case kHour12:
      case kZeroHour12: {
        int hr = f->hour % 12;  // noon is 12PM, midnight 12AM
        if (hr == 0) hr = 12;
        appendInt(b, hr, c.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute: appendInt(b, f->minute, 0); break;
      case kZeroMinute: appendInt(b, f->minute, 2); break;
      case kSecond: appendInt(b, f->second, 0); break;
      case kZeroSecond: appendInt(b, f->second, 2); break;
      case kPM: b.append(f->hour >= 12 ? "PM" : "AM"); break;
      case kpm: b.append(f->hour >= 12 ? "pm" : "am"); break;
      case kTZ: {
        const auto& [name, offset] = zone();
        if (!name.empty()) {
          b.append(name);
          break;
        }
        // No abbreviation: show the offset as -0700.
        int64_t z = offset / 60;
        b += z < 0 ? '-' : '+';
        if (z < 0) z = -z;
        appendInt(b, z / 60, 2);
        appendInt(b, z % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9: appendNano(b, nsec_, c); break;
      default: {  // numeric and ISO 8601 offsets
        int offset = zone().second;
        if (offset == 0 && isISOZ(c.std)) {
          b += 'Z';
          break;
        }
        int64_t z = offset / 60;
        int64_t abs_off = offset;
        if (z < 0) {
          b += '-';
          z = -z;
          abs_off = -abs_off;
        } else {
          b += '+';
        }
        appendInt(b, z / 60, 2);
        bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
                     c.std == kNumColonSecondsTZ;
        if (colon) b += ':';
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) appendInt(b, z % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (colon) b += ':';
          appendInt(b, abs_off % 60, 2);
        }
        break;
      }
    }
  }
}

std::string Time::Format(const std::string& layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  AppendFormat(b, layout);
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// ================= Parse =================

namespace {

// Matches one of the names (ASCII case ignored) at the start of v.
bool lookupNameTable(const char* const* tab, int n, std::string_view& v, int& index) {
  for (int i = 0; i < n; ++i) {
    std::string_view name = tab[i];
    if (!AsciiHasPrefixFold(v, name)) continue;
    index = i;
    v.remove_prefix(name.size());
    return true;
  }
  return false;
}

// One or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool getnum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && isDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// value[0] is the separator, value[1:nbytes] the digits; more than nine digits are cut.
bool parseNanoseconds(std::string_view value, size_t nbytes, int& ns) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (nbytes > 10) nbytes = 10;
  std::string_view digits = value.substr(1, nbytes - 1);
  if (!allDigits(digits)) return false;
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  for (size_t i = nbytes; i < 10; ++i) v *= 10;
  ns = v;
  return true;
}

// Length of a signed hour offset "+3" .. "-23" at the start of v, 0 when none.
size_t parseSignedOffset(std::string_view v) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  size_t i = 1;
  uint64_t x = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    x = x * 10 + uint64_t(v[i] - '0');
    if (x > 23) return 0;
    ++i;
  }
  if (i == 1) return 0;
  return i;
}

// Length of something that looks like a zone abbreviation at the start of v.
size_t parseTimeZone(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") return 3 + parseSignedOffset(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return parseSignedOffset(v);
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// Hour offset of a name like "GMT+3" or "-05", 0 for other names.
int offsetOfName(const std::string& name) {
  std::string_view v = name;
  if (v.substr(0, 3) == "GMT") v.remove_prefix(3);
  size_t n = parseSignedOffset(v);
  if (n == 0 || n != v.size()) return 0;
  int h = 0;
  for (size_t i = 1; i < n; ++i) h = h * 10 + (v[i] - '0');
  return (v[0] == '-' ? -h : h) * 3600;
}

// Literal layout text: a blank matches any run of blanks (at least one).
bool skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// What a text gives element by element, before it becomes a time.
struct TimeFields {
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool am = false, pm = false;
  bool utc = false;
  bool have_offset = false;
  int zone_offset = 0;
  std::string zone_name;
};

// The seconds; a fraction in the text that the layout does not ask for
// (layout: what follows the element) is taken here.
bool parseSeconds(const Chunk& c, std::string_view layout, std::string_view& value, TimeFields& f) {
  if (!getnum(value, c.std == kZeroSecond, f.sec)) return false;
  if (f.sec >= 60) return false;
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
    int next = nextChunk(layout).std;
    if (next == kFracSecond0 || next == kFracSecond9) return true;
    size_t n = 2;
    while (isDigitAt(value, n)) ++n;
    if (!parseNanoseconds(value, n, f.nsec)) return false;
    value.remove_prefix(n);
  }
  return true;
}

// A zone abbreviation ("UTC" stands for itself).
bool parseZoneName(std::string_view& value, TimeFields& f) {
  if (value.substr(0, 3) == "UTC") {
    f.utc = true;
    value.remove_prefix(3);
    return true;
  }
  size_t n = parseTimeZone(value);
  if (n == 0) return false;
  f.zone_name = std::string(value.substr(0, n));
  value.remove_prefix(n);
  return true;
}

// A numeric zone offset in the element's form, or "Z" where the ISO 8601
// forms allow it.
bool parseOffset(int kind, std::string_view& value, TimeFields& f) {
  if (isISOZ(kind) && !value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    f.utc = true;
    return true;
  }
  std::string_view h, m, s = "00";
  char sign;
  if (kind == kISO8601ColonTZ || kind == kNumColonTZ) {
    if (value.size() < 6 || value[3] != ':') return false;
    sign = value[0], h = value.substr(1, 2), m = value.substr(4, 2);
    value.remove_prefix(6);
  } else if (kind == kNumShortTZ || kind == kISO8601ShortTZ) {
    if (value.size() < 3) return false;
    sign = value[0], h = value.substr(1, 2), m = "00";
    value.remove_prefix(3);
  } else if (kind == kISO8601ColonSecondsTZ || kind == kNumColonSecondsTZ) {
    if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
    sign = value[0], h = value.substr(1, 2), m = value.substr(4, 2), s = value.substr(7, 2);
    value.remove_prefix(9);
  } else if (kind == kISO8601SecondsTZ || kind == kNumSecondsTz) {
    if (value.size() < 7) return false;
    sign = value[0], h = value.substr(1, 2), m = value.substr(3, 2), s = value.substr(5, 2);
    value.remove_prefix(7);
  } else {
    if (value.size() < 5) return false;
    sign = value[0], h = value.substr(1, 2), m = value.substr(3, 2);
    value.remove_prefix(5);
  }
  int hr, mm, ss;
  if (!getnum(h, true, hr) || !getnum(m, true, mm) || !getnum(s, true, ss)) return false;
  // Offsets of 24 hours or 60 minutes do get written.
  if (hr > 24 || mm > 60 || ss > 60) return false;
  f.zone_offset = (hr * 60 + mm) * 60 + ss;
  if (sign == '-')
    f.zone_offset = -f.zone_offset;
  else if (sign != '+')
    return false;
  f.have_offset = true;
  return true;
}

// One layout element at the front of value (layout: what follows it).
bool parseElement(const Chunk& c, std::string_view layout, std::string_view& value, TimeFields& f) {
  switch (c.std) {
    case kYear:
      if (value.size() < 2 || !allDigits(value.substr(0, 2))) return false;
      f.year = (value[0] - '0') * 10 + (value[1] - '0');
      f.year += f.year >= 69 ? 1900 : 2000;  // the Unix era starts in 1969 in some zones
      value.remove_prefix(2);
      return true;
    case kLongYear:
      if (value.size() < 4 || !allDigits(value.substr(0, 4))) return false;
      f.year = 0;
      for (int i = 0; i < 4; ++i) f.year = f.year * 10 + (value[size_t(i)] - '0');
      value.remove_prefix(4);
      return true;
    case kMonth:
    case kLongMonth: {
      bool ok = lookupNameTable(c.std == kMonth ? kShortMonthNames : kLongMonthNames, 12, value, f.month);
      ++f.month;
      return ok;
    }
    case kNumMonth:
    case kZeroMonth: return getnum(value, c.std == kZeroMonth, f.month) && f.month > 0 && f.month <= 12;
    case kWeekDay:
    case kLongWeekDay: {  // checked for form only
      int ignored;
      return lookupNameTable(c.std == kWeekDay ? kShortDayNames : kLongDayNames, 7, value, ignored);
    }
    case kDay:
    case kUnderDay:
    case kZeroDay:
      if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      return getnum(value, c.std == kZeroDay, f.day);  // checked against month and year at the end
    case kUnderYearDay:
    case kZeroYearDay:
      for (int i = 0; i < 2; ++i) {
        if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      }
      return getnum3(value, c.std == kZeroYearDay, f.yday);
    case kHour: return getnum(value, false, f.hour) && f.hour < 24;
    case kHour12:
    case kZeroHour12: return getnum(value, c.std == kZeroHour12, f.hour) && f.hour <= 12;
    case kMinute:
    case kZeroMinute: return getnum(value, c.std == kZeroMinute, f.min) && f.min < 60;
    case kSecond:
    case kZeroSecond: return parseSeconds(c, layout, value, f);
    case kPM:
    case kpm: {
      if (value.size() < 2) return false;
      std::string_view p = value.substr(0, 2);
      value.remove_prefix(2);
      if (p == (c.std == kPM ? "PM" : "pm"))
        f.pm = true;
      else if (p == (c.std == kPM ? "AM" : "am"))
        f.am = true;
      else
        return false;
      return true;
    }
    case kTZ: return parseZoneName(value, f);
    case kFracSecond0: {
      // Exactly as many digits as the layout has.
      size_t ndigit = 1 + size_t(c.digits);
      if (value.size() < ndigit) return false;
      bool ok = parseNanoseconds(value, ndigit, f.nsec);
      value.remove_prefix(ndigit);
      return ok;
    }
    case kFracSecond9: {
      if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) return true;  // omitted
      // Any number of digits, as the seconds element would take.
      size_t i = 1;
      while (isDigitAt(value, i)) ++i;
      bool ok = parseNanoseconds(value, i, f.nsec);
      value.remove_prefix(i);
      return ok;
    }
    default: return parseOffset(c.std, value, f);
  }
}

// The hour of the day from a 12-hour clock, and month and day from the day
// of the year or their defaults; false when the date does not exist.
bool completeDate(TimeFields& f) {
  if (f.pm && f.hour < 12)
    f.hour += 12;
  else if (f.am && f.hour == 12)
    f.hour = 0;

  if (f.yday >= 0) {
    // The day of the year gives month and day; given ones must agree.
    if (f.yday < 1 || f.yday > (IsLeapYear(f.year) ? 366 : 365)) return false;
    const CivilDate c = CivilFromDays(DaysFromCivil(f.year, 1, f.yday));
    if ((f.month >= 0 && f.month != c.month) || (f.day >= 0 && f.day != c.day)) return false;
    f.month = c.month;
    f.day = c.day;
  } else {
    if (f.month < 0) f.month = 1;
    if (f.day < 0) f.day = 1;
  }
  return f.day >= 1 && f.day <= DaysInMonth(f.year, f.month);
}

// The time the fields name: in UTC, at the given offset, in the zone an
// abbreviation names, or in def (local: the zone the text's offset or
// abbreviation is looked up in).
Time timeOfFields(const TimeFields& f, const ZonePtr& def, const ZonePtr& local) {
  const Time utc = Time::Date(f.year, f.month, f.day, f.hour, f.min, f.sec, f.nsec, nullptr);
  if (f.utc) return utc;
  if (f.have_offset) {
    Time t = utc.Add(Second * -f.zone_offset);
    // The zone's own period when the offset (and name) is the one it uses then.
    auto [name, off] = lookupZone(local, t.UnixSec());
    if (off == f.zone_offset && (f.zone_name.empty() || name == f.zone_name)) return t.In(local);
    return t.In(FixedZone(f.zone_name, f.zone_offset));
  }
  if (!f.zone_name.empty()) {
    if (auto off = lookupName(local, f.zone_name, utc.UnixSec())) return utc.Add(Second * -*off).In(local);
    // An unknown abbreviation: a zone of that name, with the offset its name tells, if any.
    int off = offsetOfName(f.zone_name);
    return utc.Add(Second * -off).In(FixedZone(f.zone_name, off));
  }
  return Time::Date(f.year, f.month, f.day, f.hour, f.min, f.sec, f.nsec, def);
}

}  // namespace

std::pair<Time, bool> ParseInLocation(const std::string& layout_text, const std::string& text, const ZonePtr& zone) {
  const std::pair<Time, bool> bad{Time(), false};
  std::string_view layout = layout_text;
  std::string_view value = text;
  TimeFields f;
  for (;;) {
    Chunk c = nextChunk(layout);
    if (!skip(value, c.prefix)) return bad;
    if (c.std == kNone) {
      if (!value.empty()) return bad;  // extra text
      break;
    }
    layout = c.suffix;
    if (!parseElement(c, layout, value, f)) return bad;
  }
  if (!completeDate(f)) return bad;
  const ZonePtr def = normZone(zone);
  return {timeOfFields(f, def, zone ? def : Local()), true};
}

// ================= Clocks =================

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec);
}

Duration Since(const Time& t) { return Now().Sub(t); }

int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Sleep(Duration d) {
  if (d.Nanoseconds() > 0) std::this_thread::sleep_for(d.Chrono());
}

}  // namespace ephgate
