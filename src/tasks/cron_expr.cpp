#include "tasks/cron_expr.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include "base/format.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

namespace {

// Every part between separators, empty ones included.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(from));
      return out;
    }
    out.emplace_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Whether s holds c followed by at least one more character.
bool holdsBefore(const std::string& s, char c) {
  size_t at = s.find(c);
  return at != std::string::npos && at + 1 < s.size();
}

int clampInt(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v); }

void replaceStars(std::string& s, int64_t v) {
  std::string out;
  const std::string val = std::to_string(v);
  for (char c : s) {
    if (c == '*') {
      out += val;
    } else {
      out += c;
    }
  }
  s = std::move(out);
}

// Whether a day-of-month text names a day some month has: a part that is
// not a number counts as day 1, a number above 31 never matches.
bool anyDayCanMatch(const std::string& dom) {
  for (const auto& d : splitAll(dom, ',')) {
    int64_t v = 0;
    if (!CronExpGetIntVal(d, v) || v <= 31) return true;
  }
  return false;
}

bool sameWallTime(const Time::CalendarFields& a, const Time::CalendarFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// Time::Date resolves a repeated wall time to its second pass: the first
// one instead when it is still after `after`.
Time firstPassAfter(const Time& target, const Time& after) {
  const Time earlier = target.Add(-Hour);
  if (earlier.After(after) && sameWallTime(earlier.Calendar(), target.Calendar())) return earlier;
  return target;
}

}  // namespace

// ---- Step functions ----

Time CronExpItem::advance(const Time& t, int64_t n) const {
  if (n <= 0) return t;
  if (UnitDuration != Hour) return t.Add(UnitDuration * n);
  // Hours move on the wall clock, so that hour 3 on the day the clocks go
  // back is 03:00 and not the repeated 02:00.
  const auto c = t.Calendar();
  Time target = firstPassAfter(Time::Date(clampInt(c.year), c.month, c.day, clampInt(c.hour + n), c.minute,
                                          c.second, c.nanosecond, t.Location()),
                               t);
  if (!target.After(t)) target = t.Add(Hour * n);  // a zone whose rules defeat the wall clock
  return target;
}

Time CronExpItem::getNextVal_T0(const Time& t, int64_t) const { return t; }

Time CronExpItem::getNextVal_Val(const Time& t, int64_t x) const {
  if (x == Val || Val == -1) return t;
  if (x < Val) return advance(t, Val - x);
  return advance(t, toNextCycle(Val, x));
}

Time CronExpItem::getNextVal_Boundary(const Time& t, int64_t x) const {
  if (x < Min) return advance(t, Min - x);
  if (x > Max) return advance(t, toNextCycle(Min, x));
  return t;
}

Time CronExpItem::getNextVal_Vals(const Time& t, int64_t x) const {
  if (Vals.empty()) return t;
  const int64_t m = Vals.front();
  if (x == m) return t;
  if (x < m) return advance(t, m - x);
  for (size_t i = 1; i < Vals.size(); ++i) {
    // Values beyond the cycle never match (the smallest one is within it).
    if (Vals[i] >= x && Vals[i] <= CycleMax) return advance(t, Vals[i] - x);
  }
  return advance(t, toNextCycle(m, x));
}

Time CronExpItem::getNextVal_Interval(const Time& t, int64_t x) const {
  const int64_t s = Start, i = Interval;
  if (x == s) return t;
  if (x < s) return advance(t, s - x);
  if (i <= 0) return advance(t, toNextCycle(s, x));  // a step of 0: s alone
  // The first s + k*i at or after x, in whole numbers.
  const int64_t rem = (x - s) % i;
  if (rem == 0) return t;
  const int64_t up = i - rem;
  if (up > CycleMax - x) return advance(t, toNextCycle(s, x));
  return advance(t, up);
}

// ---- Parsing ----

bool CronExpGetIntVal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
  }
  out = v;
  return true;
}

int64_t CronExp::innerGetIntVal(std::string_view s, int64_t def) {
  int64_t v = 0;
  return CronExpGetIntVal(s, v) ? v : def;
}

Error ParseExpItem(CronExpItem& item, const std::string& text, int64_t cmin, int64_t cmax, Duration unit) {
  if (text == "*" || text.empty()) {
    item.Reset();
    return {};
  }
  item.CycleMin = cmin;
  item.CycleMax = cmax;
  item.UnitDuration = unit;
  auto outOfCycle = [&] { return Errorf("exp parse boundary(%d..%d) err[%s]", cmin, cmax, text); };
  auto inCycle = [&](int64_t v) { return v >= cmin && v <= cmax; };

  if (holdsBefore(text, '-')) {
    auto [a, b] = utils::Split2Str(text, "-");
    int64_t lo = 0, hi = 0;
    if (!CronExpGetIntVal(utils::Trim(a), lo) || !CronExpGetIntVal(utils::Trim(b), hi)) {
      return Errorf("exp parse boundary err[%s]", text);
    }
    if (!inCycle(lo) || !inCycle(hi)) return outOfCycle();
    item.Min = lo;
    item.Max = hi;
    item.NextValFunc = &CronExpItem::getNextVal_Boundary;
    return {};
  }

  auto parts = splitAll(text, ',');
  if (parts.size() >= 2) {
    std::vector<int64_t> vals;
    for (const auto& p : parts) {
      int64_t v = 0;
      if (!CronExpGetIntVal(utils::Trim(p), v)) return Errorf("exp parse elem err[%s]", text);
      vals.push_back(v);
    }
    // Values beyond the cycle are kept and never match; a list without a
    // value that can match would never name a time.
    if (std::none_of(vals.begin(), vals.end(), inCycle)) return outOfCycle();
    std::sort(vals.begin(), vals.end());
    item.Vals = std::move(vals);
    item.NextValFunc = &CronExpItem::getNextVal_Vals;
    return {};
  }

  if (holdsBefore(text, '/')) {
    auto [a, b] = utils::Split2Str(text, "/");
    int64_t s = 0, i = 0;
    if (!CronExpGetIntVal(utils::Trim(a), s) || !CronExpGetIntVal(utils::Trim(b), i)) {
      return Errorf("exp parse start/interval err[%s]", text);
    }
    // A start beyond the cycle never matches. A step of 0 matches the start
    // alone, once per cycle.
    if (!inCycle(s) || i > cmax) return outOfCycle();
    item.Start = s;
    item.Interval = i;
    item.NextValFunc = &CronExpItem::getNextVal_Interval;
    return {};
  }

  int64_t v = 0;
  if (!CronExpGetIntVal(text, v)) return Errorf("exp parse val err[%s]", text);
  if (!inCycle(v)) return outOfCycle();  // it would never match
  item.Val = v;
  item.NextValFunc = &CronExpItem::getNextVal_Val;
  return {};
}

Error CronExp::ParseText(const std::string& s) { return ParseTextEx(s, Now().Add(Second)); }

Error CronExp::ParseTextEx(const std::string& s, const Time& ref) {
  text = s;
  auto parts = splitAll(s, ' ');
  while (parts.size() > 1 && (parts.back() == "*" || parts.back() == "?" || parts.back().empty())) {
    parts.pop_back();
  }
  seconds.Reset();
  minutes.Reset();
  hours.Reset();
  dayofmonth.clear();
  month.clear();
  dayofweek.clear();
  year.clear();

  const auto c = ref.Calendar();
  int field = 0;
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (++field > 7) break;
    Error err;
    switch (field) {
      case 1:
        replaceStars(p, c.second);
        err = ParseExpItem(seconds, p, 0, 59, Second);
        break;
      case 2:
        replaceStars(p, c.minute);
        err = ParseExpItem(minutes, p, 0, 59, Minute);
        break;
      case 3:
        replaceStars(p, c.hour);
        err = ParseExpItem(hours, p, 0, 23, Hour);
        break;
      case 4:
        replaceStars(p, c.day);
        if (!anyDayCanMatch(p)) return Errorf("exp parse boundary(%d..%d) err[%s]", 0, 31, p);
        dayofmonth = p;
        break;
      case 5:
        replaceStars(p, c.month);
        month = p;
        break;
      case 6:
        replaceStars(p, c.weekday);
        dayofweek = p;
        break;
      case 7:
        replaceStars(p, c.year);
        year = p;
        break;
    }
    if (err) return err;
  }
  return {};
}

// ---- Next time ----

// The earliest matching time, not the fields' one-by-one steps: a higher
// field that moves on starts the lower ones from their first match again, so
// "0-10 30" from 10:15:05 is 10:30:00. Stepping each field on its own would
// keep second 5 and give 10:30:05, skipping five matches.
Time CronExp::nextTimeOfDay(const Time& t) const {
  Time r = seconds.NextVal(t, t.Second());
  Time m = minutes.NextVal(r, r.Minute());
  if (!m.Equal(r)) {
    // A new minute starts from its first matching second.
    m = m.Add(-Second * m.Second());
    m = seconds.NextVal(m, m.Second());
  }
  Time h = hours.NextVal(m, m.Hour());
  if (!h.Equal(m)) {
    // A new hour starts from its first matching minute and second.
    h = h.Add(-(Minute * h.Minute() + Second * h.Second()));
    h = minutes.NextVal(h, h.Minute());
    h = seconds.NextVal(h, h.Second());
  }
  return h;
}

Time CronExp::GetNextTime(const Time& t) const {
  Time base;
  if (t.IsZero()) {
    base = Now().Add(Second).Truncate(Second);
  } else if (t.Nanosecond() == 0) {
    base = t;
  } else {
    base = t.Add(Second).Truncate(Second);
  }
  Time r = nextTimeOfDay(base);
  if (dayofmonth.empty()) return r;
  Time d = getNextForMonthDay(dayofmonth, r);
  const auto rc = r.Calendar(), dc = d.Calendar();
  if (rc.year == dc.year && rc.month == dc.month && rc.day == dc.day) return d;
  // A later day starts from its first matching time.
  return nextTimeOfDay(Time::Date(clampInt(dc.year), dc.month, dc.day, 0, 0, 0, 0, d.Location()));
}

Time CronExp::getNextForMonthDay(const std::string& dom, const Time& t) const {
  std::vector<int64_t> days;
  for (const auto& p : splitAll(dom, ',')) days.push_back(innerGetIntVal(p, 1));
  // Ascending, so the earliest listed day wins whatever the order written.
  std::sort(days.begin(), days.end());

  const auto c = t.Calendar();
  const int y = clampInt(c.year), m = c.month, d = c.day;
  auto usable = [](int yy, int mm, int64_t dd) { return dd <= utils::GetMonthDayN(yy, mm); };
  // Another day at t's time of day; in an hour a clock change repeats, its
  // first pass.
  auto make = [&](int yy, int mm, int64_t dd) {
    return firstPassAfter(Time::Date(yy, mm, int(dd), c.hour, c.minute, c.second, c.nanosecond, t.Location()), t);
  };
  for (int64_t v : days) {
    // t's own day is t itself: built again from its wall time, a time in the
    // first pass of a repeated hour would fall on the second.
    if (v == d) return t;
    if (v > d && usable(y, m, v)) return make(y, m, v);
  }
  int yy = y, mm = m;
  for (int i = 0; i < 4; ++i) {
    std::tie(yy, mm) = utils::NextMonthYM(yy, mm);
    if (usable(yy, mm, days.front())) return make(yy, mm, days.front());
  }
  return t;
}

}  // namespace ephgate::tasks
