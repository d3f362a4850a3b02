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

constexpr int64_t kSecPerDay = 86400;

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// A wall time as a UTC time with the wall clock's fields, and back: on it the
// fields move by fixed spans, whatever clock changes the zone has.
Time wallTime(int64_t wall, int nsec = 0) { return Time::Unix(wall, nsec).In(UTC()); }
int64_t wallSeconds(const Time& wall) { return wall.UnixSec(); }

// A zone's clock against its instants, both as Unix seconds (a wall time read
// as if it were UTC). A zone is taken to change its offset at most once within
// a day of a time, as the zones of the tz database do (their changes lie
// days apart).
class ZoneClock {
 public:
  explicit ZoneClock(ZonePtr z) : z_(std::move(z)) {}

  int offset(int64_t s) const { return z_ ? z_->Lookup(s).second : 0; }
  int64_t wallOf(int64_t s) const { return satAdd(s, offset(s)); }
  Time at(int64_t s, int nsec) const { return Time::Unix(s, nsec).In(z_); }

  // The earliest instant at or after `from` that wall time w names: its own
  // instant, either pass of a wall time a clock change repeats, and for a wall
  // time it skips the instant that comes as much later as the clock moved
  // ahead (02:30 is 03:30 when the clock jumps from 02:00 to 03:00). The
  // latest of them when none is at or after `from`; false then.
  bool instantOf(int64_t w, int64_t from, int64_t& out) const {
    const int before = offset(satAdd(w, -kSecPerDay)), after = offset(satAdd(w, kSecPerDay));
    int64_t first = INT64_MAX, latest = INT64_MIN;
    auto take = [&](int64_t s) {
      latest = std::max(latest, s);
      if (s >= from) first = std::min(first, s);
    };
    for (int o : {before, after, offset(satAdd(w, -int64_t(before))), offset(satAdd(w, -int64_t(after)))}) {
      const int64_t s = satAdd(w, -int64_t(o));
      if (offset(s) == o) take(s);
    }
    if (latest == INT64_MIN) take(satAdd(w, -int64_t(before)));  // skipped
    out = first != INT64_MAX ? first : latest;
    return first != INT64_MAX;
  }

  // The first instant in (s, to] whose offset is not o, the offset at s;
  // false when there is none. Looked for a day at a time.
  bool firstChange(int64_t s, int64_t to, int o, int64_t& out) const {
    for (int64_t lo = s; lo < to;) {
      int64_t hi = std::min(satAdd(lo, kSecPerDay), to);
      if (offset(hi) != o) {
        while (hi - lo > 1) {
          const int64_t mid = lo + (hi - lo) / 2;
          (offset(mid) == o ? lo : hi) = mid;
        }
        out = hi;
        return true;
      }
      lo = hi;
    }
    return false;
  }

 private:
  ZonePtr z_;
};

}  // namespace

// ---- Step functions ----

Time CronExpItem::advance(const Time& t, int64_t n) const {
  if (n <= 0) return t;
  return t.Add(UnitDuration * n);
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

Time CronExp::nextWallTime(const Time& wall) const {
  Time r = nextTimeOfDay(wall);
  if (dayofmonth.empty()) return r;
  Time d = monthDayOnWall(dayofmonth, r);
  const auto rc = r.Calendar(), dc = d.Calendar();
  if (rc.year == dc.year && rc.month == dc.month && rc.day == dc.day) return d;
  // A later day starts from its first matching time.
  return nextTimeOfDay(Time::Date(clampInt(dc.year), dc.month, dc.day, 0, 0, 0, 0, UTC()));
}

// The fields are matched on the wall clock, where they move by fixed spans,
// and each wall time found is mapped to the zone once. The start's offset
// holds up to the next clock change: the first matching wall time on that
// clock is the answer when it comes before the change. Otherwise the search
// goes on from the change on the new clock; where the clock jumped ahead,
// the first matching skipped wall time falls within the jump, and a real
// wall time after the jump can still come before it.
Time CronExp::GetNextTime(const Time& t) const {
  Time base;
  if (t.IsZero()) {
    base = Now().Add(Second).Truncate(Second);
  } else if (t.Nanosecond() == 0) {
    base = t;
  } else {
    base = t.Add(Second).Truncate(Second);
  }
  const ZoneClock clock(base.Location());
  auto nextWall = [&](int64_t w) { return wallSeconds(nextWallTime(wallTime(w))); };
  const int64_t b = base.UnixSec();
  int o = clock.offset(b);
  int64_t best = INT64_MAX;
  // Just after the clock jumped ahead, the wall times it skipped before b's
  // own fall on b and later.
  const int prev = clock.offset(satAdd(b, -kSecPerDay));
  if (prev < o && clock.offset(satAdd(b, -int64_t(o - prev))) == prev) {
    int64_t s = 0;
    const int64_t w = nextWall(satAdd(b, prev));
    if (w < clock.wallOf(b) && clock.instantOf(w, b, s)) best = s;
  }
  // A few clock changes at most lie between a time and its next match.
  int64_t s = b;
  for (int i = 0; i < 16 && s < best; ++i) {
    const int64_t w = nextWall(satAdd(s, o));
    const int64_t at = satAdd(w, -int64_t(o));
    int64_t change = 0;
    if (!clock.firstChange(s, at, o, change)) {
      best = std::min(best, at);
      break;
    }
    const int next = clock.offset(change);
    // No wall time from s's up to w matches, so w is also the first
    // matching one the jump ahead skips, if it skips it.
    if (next > o && w < satAdd(change, next)) best = std::min(best, at);
    s = change;
    o = next;
  }
  return clock.at(best == INT64_MAX ? b : best, 0);
}

Time CronExp::getNextForMonthDay(const std::string& dom, const Time& t) const {
  const ZoneClock clock(t.Location());
  const int64_t s = t.UnixSec();
  const Time wall = wallTime(clock.wallOf(s), t.Nanosecond());
  const Time d = monthDayOnWall(dom, wall);
  // t's own day is t itself: mapped again from its wall time, a time in the
  // first pass of a repeated hour could fall on the second.
  if (d.Equal(wall)) return t;
  int64_t at = 0;
  clock.instantOf(wallSeconds(d), s, at);
  return clock.at(at, t.Nanosecond());
}

Time CronExp::monthDayOnWall(const std::string& dom, const Time& wall) const {
  std::vector<int64_t> days;
  for (const auto& p : splitAll(dom, ',')) days.push_back(innerGetIntVal(p, 1));
  // Ascending, so the earliest listed day wins whatever the order written.
  std::sort(days.begin(), days.end());

  const auto c = wall.Calendar();
  const int y = clampInt(c.year), m = c.month, d = c.day;
  auto usable = [](int yy, int mm, int64_t dd) { return dd <= utils::GetMonthDayN(yy, mm); };
  // Another day at the same time of day; day 0 of a month is the last day of
  // the month before.
  auto make = [&](int yy, int mm, int64_t dd) {
    return Time::Date(yy, mm, int(dd), c.hour, c.minute, c.second, c.nanosecond, UTC());
  };
  for (int64_t v : days) {
    if (v == d) return wall;
    if (v > d && usable(y, m, v)) return make(y, m, v);
  }
  int yy = y, mm = m;
  for (int i = 0; i < 4; ++i) {
    std::tie(yy, mm) = utils::NextMonthYM(yy, mm);
    if (usable(yy, mm, days.front())) return make(yy, mm, days.front());
  }
  return wall;
}

}  // namespace ephgate::tasks
