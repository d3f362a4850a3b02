#include "utils/time_text.h"

#include <climits>

#include "base/civil.h"
#include "base/no_destructor.h"
#include "utils/text.h"

namespace ephgate::utils {

namespace {

// Appends v zero-padded to width digits; a negative value gets a '-' in front.
void appendNum(std::string& out, int64_t v, int width) {
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  if (v < 0) out.push_back('-');
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::string num(int64_t v, int width) {
  std::string s;
  appendNum(s, v, width);
  return s;
}

void appendClock(std::string& out, const Time::CalendarFields& f) {
  appendNum(out, f.hour, 2);
  out.push_back(':');
  appendNum(out, f.minute, 2);
  out.push_back(':');
  appendNum(out, f.second, 2);
}

std::string longForm(const Time& t) {
  std::string out;
  out.reserve(24);
  // All fields from one zone lookup.
  auto f = t.Calendar();
  appendNum(out, f.year < INT_MIN ? INT_MIN : f.year > INT_MAX ? INT_MAX : f.year, 4);
  out.push_back('-');
  appendNum(out, f.month, 2);
  out.push_back('-');
  appendNum(out, f.day, 2);
  out.push_back(' ');
  appendClock(out, f);
  return out;
}

// A cursor over a date text, reading fields the way the layouts of the
// reference time do.
struct Reader {
  std::string_view s;
  size_t i = 0;

  bool digit(size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  // Exactly n digits.
  bool fixed(int n, int& v) {
    v = 0;
    for (int k = 0; k < n; ++k) {
      if (!digit(i)) return false;
      v = v * 10 + (s[i++] - '0');
    }
    return true;
  }
  // One or two digits (the hour).
  bool oneOrTwo(int& v) {
    if (!digit(i)) return false;
    v = s[i++] - '0';
    if (digit(i)) v = v * 10 + (s[i++] - '0');
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // An optional fraction of a second after '.' or ','; digits beyond nine are
  // read and dropped.
  void fraction(int64_t& ns) {
    ns = 0;
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && digit(i + 1)) {
      ++i;
      int n = 0;
      while (digit(i)) {
        if (n < 9) {
          ns = ns * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
      for (; n < 9; ++n) ns *= 10;
    }
  }
  bool atEnd() const { return i == s.size(); }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
};

enum class DateSep { Dash, Slash, None };

bool readDate(Reader& r, DateSep sep, Fields& f) {
  if (!r.fixed(4, f.year)) return false;
  if (sep == DateSep::Dash && !r.lit('-')) return false;
  if (sep == DateSep::Slash && !r.lit('/')) return false;
  if (!r.fixed(2, f.month)) return false;
  if (sep == DateSep::Dash && !r.lit('-')) return false;
  if (sep == DateSep::Slash && !r.lit('/')) return false;
  return r.fixed(2, f.day);
}

bool readClock(Reader& r, bool colons, Fields& f) {
  if (colons) {
    if (!r.oneOrTwo(f.hour) || !r.lit(':') || !r.fixed(2, f.min) || !r.lit(':') || !r.fixed(2, f.sec)) return false;
  } else {
    if (!r.oneOrTwo(f.hour) || !r.fixed(2, f.min) || !r.fixed(2, f.sec)) return false;
  }
  r.fraction(f.nsec);
  return true;
}

bool inRange(const Fields& f) {
  if (f.month < 1 || f.month > 12) return false;
  if (f.day < 1 || f.day > GetMonthDayN(f.year, f.month)) return false;
  return f.hour <= 23 && f.min <= 59 && f.sec <= 59;
}

// Tries the forms in their order; true with the fields of the first that fits.
bool parseForms(std::string_view text, Fields& f) {
  using Form = bool (*)(Reader&, Fields&);
  static const Form forms[] = {
      // 2006-01-02 15:04:05[.fraction]
      [](Reader& r, Fields& f) { return readDate(r, DateSep::Dash, f) && r.lit(' ') && readClock(r, true, f); },
      // 2006/01/02 15:04:05
      [](Reader& r, Fields& f) { return readDate(r, DateSep::Slash, f) && r.lit(' ') && readClock(r, true, f); },
      // 2006-01-02/15:04:05
      [](Reader& r, Fields& f) { return readDate(r, DateSep::Dash, f) && r.lit('/') && readClock(r, true, f); },
      // 2006-01-02T15:04:05Z
      [](Reader& r, Fields& f) {
        return readDate(r, DateSep::Dash, f) && r.lit('T') && readClock(r, true, f) && r.lit('Z');
      },
      // 20060102150405
      [](Reader& r, Fields& f) { return readDate(r, DateSep::None, f) && readClock(r, false, f); },
      // 2006/01/02
      [](Reader& r, Fields& f) { return readDate(r, DateSep::Slash, f); },
      // 2006-01-02
      [](Reader& r, Fields& f) { return readDate(r, DateSep::Dash, f); },
      // 20060102
      [](Reader& r, Fields& f) { return readDate(r, DateSep::None, f); },
  };
  for (Form form : forms) {
    Reader r{text};
    Fields g;
    if (form(r, g) && r.atEnd() && inRange(g)) {
      f = g;
      return true;
    }
  }
  return false;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// The zone LocationCopy picks for a reference time.
ZonePtr zoneFor(const Time& ref) {
  if (ref.IsZero()) return ref.Location() ? UTC() : Local();
  if (ref.UnixSec() <= 0) return ref == UnixZeroTime() ? Local() : UTC();
  return ref.Location() ? ref.Location() : UTC();
}

}  // namespace

const Time& UnixZeroTime() {
  static const NoDestructor<Time> t(Time::Unix(0, 0));
  return *t;
}

const Time& ZeroClockTime() {
  static const Time* t = new Time(StrToTimeDef("00", "04", UTC(), Time::Date(0, 1, 1, 0, 0, 0, 0, UTC())));
  return *t;
}

std::string NowString() { return longForm(Now()); }

std::string DateTimeString(const Time& t) { return longForm(t); }

std::string DateTimeString2(const Time& t) { return t.IsZero() ? std::string() : longForm(t); }

std::string DateTimeString3(const Time& t) {
  if (t.IsZero()) return {};
  std::string out = longForm(t);
  int ms = t.Nanosecond() / 1000000;
  if (ms > 0) {
    char frac[4] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 0};
    int n = 3;
    while (n > 0 && frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, size_t(n));
  }
  return out;
}

std::string DateTimeStringForShortShow(const Time& t) {
  if (t.IsZero()) return {};
  std::string out;
  out.reserve(14);
  auto f = t.Calendar();
  appendNum(out, f.month, 2);
  appendNum(out, f.day, 2);
  out.push_back(' ');
  appendClock(out, f);
  return out;
}

Time TryStrToTime(std::string_view text, const ZonePtr& zone, const Time& def) {
  if (text.empty()) return def;
  Fields f;
  if (!parseForms(text, f)) return def;
  return Time::Date(f.year, f.month, f.day, f.hour, f.min, f.sec, f.nsec, zone ? zone : UTC());
}

Time StrToTimeDef(std::string_view text, const std::string& layout, const ZonePtr& zone, const Time& def) {
  if (text.empty()) return def;
  auto [t, ok] = ParseInLocation(layout, std::string(text), zone ? zone : UTC());
  return ok ? t : def;
}

bool TryStrToBool(std::string_view text, bool def) {
  if (text.empty()) return def;
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" || text == "是";
}

std::string DayOfYear(const Time& t) { return num(t.YearDay(), 3); }

std::string ToHourChr(const Time& t) { return std::string(1, char('a' + t.Hour())); }

std::string ToHourChrUpcase(const Time& t) { return std::string(1, char('A' + t.Hour())); }

std::string ParseTimeFmt(std::string_view pattern, const Time& t) {
  std::string s(pattern);
  if (s.find_first_of("$#") == std::string::npos) return s;
  int y, mo, d, h, mi, sec;
  t.DateParts(y, mo, d);
  t.Clock(h, mi, sec);
  const std::string yyyy = num(y, 4), yy = num(((y % 100) + 100) % 100, 2), mm = num(mo, 2), dd = num(d, 2),
                    hh = num(h, 2), mins = num(mi, 2), ss = num(sec, 2), doy = DayOfYear(t), hc = ToHourChr(t),
                    HC = ToHourChrUpcase(t), qu = num(mi / 15 * 15, 2), timeid = hh + mins + ss;
  const std::pair<const char*, const std::string*> table[] = {
      {"$yyyy$", &yyyy}, {"#yyyy#", &yyyy}, {"$yy$", &yy},         {"#yy#", &yy},         {"$mm$", &mm},
      {"#mm#", &mm},     {"$dd$", &dd},     {"#dd#", &dd},         {"$hh$", &hh},         {"#hh#", &hh},
      {"$mi$", &mins},   {"#mi#", &mins},   {"#ss#", &ss},         {"$ss$", &ss},         {"$doy$", &doy},
      {"#doy#", &doy},   {"$hc$", &hc},     {"#hc#", &hc},         {"$HC$", &HC},         {"#HC#", &HC},
      {"#qu#", &qu},     {"$qu$", &qu},     {"#timeid#", &timeid}, {"$timeid$", &timeid},
  };
  for (const auto& [from, to] : table) s = ReplaceAll(s, from, *to);
  return s;
}

std::string HumanTimeStr(int64_t secs) {
  if (secs <= 0) return {};
  std::string out;
  const int64_t parts[4] = {secs / 86400, secs % 86400 / 3600, secs % 3600 / 60, secs % 60};
  static const char* const units[4] = {"天", "时", "分", "秒"};
  for (int i = 0; i < 4; ++i) {
    if (parts[i] > 0) {
      if (!out.empty()) out.push_back(' ');
      appendNum(out, parts[i], 1);
      out += units[i];
    }
  }
  return out;
}

namespace {

// Appends whole.frac with the fraction given as a count of `digits` digits,
// trailing zeros (and a bare point) dropped.
void appendDecimal(std::string& out, uint64_t whole, uint64_t frac, int digits) {
  appendNum(out, int64_t(whole), 1);
  if (frac == 0) return;
  std::string f = num(int64_t(frac), digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out += f;
}

}  // namespace

std::string DurationStr(Duration d) {
  const int64_t ns = d.Nanoseconds();
  if (ns == 0) return "0s";
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (ns < 0) out.push_back('-');
  if (u < 1000) {
    appendNum(out, int64_t(u), 1);
    out += "ns";
  } else if (u < 1000000) {
    appendDecimal(out, u / 1000, u % 1000, 3);
    out += "µs";
  } else if (u < 1000000000) {
    appendDecimal(out, u / 1000000, u % 1000000, 6);
    out += "ms";
  } else {
    const uint64_t secs = u / 1000000000;
    if (secs >= 3600) {
      appendNum(out, int64_t(secs / 3600), 1);
      out.push_back('h');
    }
    if (secs >= 60) {
      appendNum(out, int64_t(secs / 60 % 60), 1);
      out.push_back('m');
    }
    appendNum(out, int64_t(secs % 60), 1);
    out.push_back('s');
  }
  return out;
}

Duration ParseDuration(std::string_view text) {
  auto [d, ok] = ephgate::ParseDuration(std::string(text));
  if (ok) return d;
  // Clock forms by length: "15:04", "15:04:05", "1504", "15".
  auto dig = [&](size_t k) { return text[k] >= '0' && text[k] <= '9'; };
  auto two = [&](size_t k) { return (text[k] - '0') * 10 + (text[k + 1] - '0'); };
  int h = 0, m = 0, s = 0;
  switch (text.size()) {
    case 5:
      if (!dig(0) || !dig(1) || text[2] != ':' || !dig(3) || !dig(4)) return Duration();
      h = two(0), m = two(3);
      break;
    case 8:
      if (!dig(0) || !dig(1) || text[2] != ':' || !dig(3) || !dig(4) || text[5] != ':' || !dig(6) || !dig(7))
        return Duration();
      h = two(0), m = two(3), s = two(6);
      break;
    case 4:
      if (!dig(0) || !dig(1) || !dig(2) || !dig(3)) return Duration();
      h = two(0), m = two(2);
      break;
    case 2:
      if (!dig(0) || !dig(1)) return Duration();
      h = two(0);
      break;
    default: return Duration();
  }
  if (h > 23 || m > 59 || s > 59) return Duration();
  const Time clock = ZeroClockTime().Add(Hour * h + Minute * m + Second * s);
  return clock.Sub(ZeroClockTime());
}

Time LocationCopy(const Time& t, const Time& ref) {
  // In() carries no monotonic reading: Time holds wall time only.
  return t.In(zoneFor(ref));
}

bool TimeIsUnixZero(const Time& t) { return t.IsZero() || t.UnixSec() <= 0; }

Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t n) {
  // An interval below one second would divide by zero: the step is at least 1 s.
  int64_t step = interval.Nanoseconds() / 1000000000;
  if (step < 1) step = 1;
  const int64_t k = t.UnixSec() / step;
  // Far beyond any calendar in use, and well inside what Time can hold.
  constexpr int64_t kLimit = int64_t(1) << 52;
  int64_t secs = satMul(satAdd(k, n), step);
  if (secs > kLimit) secs = kLimit;
  if (secs < -kLimit) secs = -kLimit;
  return Time::Unix(secs, 0).In(zoneFor(t));
}

bool IsLeapYear(int year) { return ephgate::IsLeapYear(year); }

int GetMonthDayN(int year, int month) { return month >= 1 && month <= 12 ? DaysInMonth(year, month) : 0; }

std::pair<int, int> NextMonthYM(int year, int month) {
  if (month == 12) return {year + 1, 1};
  return {year, month + 1};
}

}  // namespace ephgate::utils
