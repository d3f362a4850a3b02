// CronExp::GetNextTime against a search second by second, over a few hours
// around clock changes of half an hour, one hour and two hours, and in UTC.
// The search reads the zone through the C library, not through the code under
// test, and matches fields generated as sets of values.
#include <gtest/gtest.h>

#include <time.h>

#include <bitset>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scoped_tz.h"
#include "tasks/cron_expr.h"

using namespace ephgate;
using namespace ephgate::tasks;

namespace cron_search {

// The fields of a wall time that an expression looks at.
struct Wall {
  int sec = 0, min = 0, hour = 0, day = 1, lastDay = 31;
};

Wall wallOf(const struct tm& tm) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = tm.tm_year + 1900;
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, kDays[tm.tm_mon] + (tm.tm_mon == 1 && leap ? 1 : 0)};
}

// One second of the window: its wall time and, where the clock has just
// jumped ahead, the skipped wall time that falls on it.
struct Instant {
  Wall wall;
  bool hasSkipped = false;
  Wall skipped;  // the wall time itself where none is
};

// An expression and the values it matches.
struct Expr {
  std::string text;
  std::bitset<60> sec, min;
  std::bitset<24> hour;
  std::vector<int> days;  // empty: every day; 0 the last day of the month

  bool matches(const Wall& w) const {
    if (!sec[w.sec] || !min[w.min] || !hour[w.hour]) return false;
    if (days.empty()) return true;
    for (int d : days) {
      if (d == w.day || (d == 0 && w.day == w.lastDay)) return true;
    }
    return false;
  }
};

// A numeric field of cycle n: its text and the values it matches. Values are
// drawn mostly from `focus`, the values the window holds.
template <size_t N>
std::string genField(std::mt19937& rng, std::bitset<N>& set, const std::vector<int>& focus, bool& any) {
  auto pick = [&]() -> int {
    if (!focus.empty() && rng() % 10 < 7) return focus[rng() % focus.size()];
    return int(rng() % N);
  };
  set.reset();
  any = false;
  switch (rng() % 6) {
    case 0: {
      any = true;
      set.set();
      return "";
    }
    case 1: {
      const int v = pick();
      set[v] = true;
      return std::to_string(v);
    }
    case 2: {
      int a = pick(), b = pick();
      if (a > b) std::swap(a, b);
      for (int v = a; v <= b; ++v) set[v] = true;
      return std::to_string(a) + "-" + std::to_string(b);
    }
    case 3: {
      std::string text;
      const int k = 2 + int(rng() % 3);
      for (int i = 0; i < k; ++i) {
        const int v = pick();
        set[v] = true;
        text += (i ? "," : "") + std::to_string(v);
      }
      // A value beyond the cycle never matches.
      if (rng() % 4 == 0) text += "," + std::to_string(N + rng() % 20);
      return text;
    }
    default: {
      const int s = pick(), i = int(rng() % (rng() % 2 ? 4 : N));
      for (int v = s; v < int(N); v += i) {
        set[v] = true;
        if (i == 0) break;
      }
      return std::to_string(s) + "/" + std::to_string(i);
    }
  }
}

Expr genExpr(std::mt19937& rng, const std::vector<int>& hours, const std::vector<int>& days) {
  Expr e;
  bool anySec = false, anyMin = false, anyHour = false;
  std::string f[4];
  f[0] = genField(rng, e.sec, {}, anySec);
  f[1] = genField(rng, e.min, {}, anyMin);
  f[2] = genField(rng, e.hour, hours, anyHour);
  if (rng() % 3 == 0) {
    const int k = 1 + int(rng() % 2);
    for (int i = 0; i < k; ++i) {
      const int d = days[rng() % days.size()];
      e.days.push_back(d);
      f[3] += (i ? "," : "") + std::to_string(d);
    }
  }
  const bool any[4] = {anySec, anyMin, anyHour, e.days.empty()};
  // A field that matches any value is dropped at the end ("*") and written
  // as its whole range before a field that is kept.
  int last = 3;
  while (last >= 0 && any[last]) --last;
  for (int i = 0; i <= last; ++i) {
    if (any[i]) f[i] = i == 2 ? "0-23" : (rng() % 2 ? "0-59" : "0/1");
    e.text += (i ? " " : "") + f[i];
  }
  if (last >= 0 && last < 3 && rng() % 2) e.text += " *";
  return e;
}

// The seconds [from, to) of a zone, read through the C library (TZ set, or
// UTC when utc), with the skipped wall times of a jump ahead.
std::vector<Instant> readWindow(int64_t from, int64_t to, bool utc) {
  std::vector<Instant> out;
  out.reserve(size_t(to - from));
  auto read = [&](int64_t s, struct tm& tm) {
    const time_t t = time_t(s);
    if (utc)
      gmtime_r(&t, &tm);
    else
      localtime_r(&t, &tm);
  };
  struct tm tm{};
  read(from - 1, tm);
  long prevOff = utc ? 0 : tm.tm_gmtoff;
  int64_t jumpAt = 0, jumpLen = 0;
  long jumpBefore = 0;
  for (int64_t s = from; s < to; ++s) {
    read(s, tm);
    const long off = utc ? 0 : tm.tm_gmtoff;
    if (off > prevOff) {
      jumpAt = s;
      jumpLen = off - prevOff;
      jumpBefore = prevOff;
    }
    prevOff = off;
    Instant in;
    in.wall = in.skipped = wallOf(tm);
    if (jumpLen > 0 && s >= jumpAt && s < jumpAt + jumpLen) {
      const time_t w = time_t(s + jumpBefore);
      struct tm sk{};
      gmtime_r(&w, &sk);
      in.hasSkipped = true;
      in.skipped = wallOf(sk);
    }
    out.push_back(in);
  }
  return out;
}

struct Window {
  const char* zone;  // "" for times in UTC
  int64_t change;    // Unix second of the change (UTC: any second)
};

std::string show(int64_t s, bool utc) {
  return Time::Unix(s, 0).In(utc ? UTC() : Local()).Format("2006-01-02 15:04:05 -07:00");
}

TEST(CronExpSearchTest, EarliestMatchAroundClockChanges) {
  auto utcAt = [](int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, UTC()).UnixSec(); };
  const std::vector<Window> windows = {
      {"Europe/Berlin", utcAt(2024, 3, 31, 1, 0)},
      {"Europe/Berlin", utcAt(2024, 10, 27, 1, 0)},
      {"America/New_York", utcAt(2025, 3, 9, 7, 0)},
      {"America/New_York", utcAt(2025, 11, 2, 6, 0)},
      {"Australia/Lord_Howe", utcAt(2025, 4, 5, 15, 0)},
      {"Australia/Lord_Howe", utcAt(2025, 10, 4, 15, 30)},
      {"Antarctica/Troll", utcAt(2024, 3, 31, 1, 0)},
      {"Antarctica/Troll", utcAt(2024, 10, 27, 1, 0)},
      {"", utcAt(2024, 3, 31, 1, 0)},
      {"", utcAt(2024, 12, 31, 22, 30)},
  };
  constexpr int64_t kSpan = 3 * 3600;  // each side of the change
  constexpr int kExprs = 120, kStarts = 40, kChain = 40;
  std::mt19937 rng(20240331);
  testutil::ScopedTZ tz;
  int failures = 0, checked = 0;
  for (const auto& w : windows) {
    const bool utc = *w.zone == '\0';
    if (!utc) {
      const std::string file = std::string("/usr/share/zoneinfo/") + w.zone;
      if (std::FILE* f = std::fopen(file.c_str(), "rb"))
        std::fclose(f);
      else
        GTEST_SKIP() << "no zone data " << file;
      tz.Set(w.zone);
      ::tzset();
      struct tm a{}, b{};
      const time_t before = time_t(w.change - 1), at = time_t(w.change);
      localtime_r(&before, &a);
      localtime_r(&at, &b);
      if (a.tm_gmtoff == b.tm_gmtoff) GTEST_SKIP() << w.zone << ": the zone data has no change at " << w.change;
    }
    const int64_t from = w.change - kSpan, to = w.change + kSpan;
    const std::vector<Instant> win = readWindow(from, to, utc);
    std::bitset<24> seenHours;
    std::bitset<32> seenDays;
    for (const auto& in : win) {
      seenHours[in.wall.hour] = seenHours[in.skipped.hour] = true;
      seenDays[in.wall.day] = seenDays[in.skipped.day] = true;
    }
    std::vector<int> hours, days;
    for (int h = 0; h < 24; ++h) {
      if (seenHours[h]) hours.push_back(h);
    }
    for (int d = 1; d < 32; ++d) {
      if (seenDays[d]) days.push_back(d);
    }
    // The last day of the month, and a day the window does not hold.
    int other = 1;
    while (seenDays[other]) ++other;
    days.push_back(0);
    days.push_back(other);

    for (int n = 0; n < kExprs && failures < 20; ++n) {
      const Expr e = genExpr(rng, hours, days);
      CronExp c;
      ASSERT_FALSE(c.ParseTextEx(e.text, Time::Unix(from, 0))) << e.text;
      // The first match at or after each second of the window, -1 for none.
      std::vector<int64_t> next(win.size() + 1, -1);
      for (size_t i = win.size(); i-- > 0;) {
        const Instant& in = win[i];
        next[i] = e.matches(in.wall) || (in.hasSkipped && e.matches(in.skipped)) ? int64_t(i) : next[i + 1];
      }
      auto check = [&](int64_t start, int64_t nsec) -> int64_t {
        const Time got = c.GetNextTime(Time::Unix(start, nsec).In(utc ? UTC() : Local()));
        const int64_t base = start + (nsec ? 1 : 0);
        const int64_t want = next[size_t(base - from)];
        ++checked;
        const bool ok = (want >= 0 ? got.UnixSec() == from + want : got.UnixSec() >= to) && got.Nanosecond() == 0 &&
                        got.Location() == (utc ? nullptr : Local());
        if (!ok && ++failures <= 20) {
          ADD_FAILURE() << (utc ? "UTC" : w.zone) << " '" << e.text << "' from " << show(start, utc)
                        << (nsec ? " (and a fraction)" : "") << ": got " << got.Format("2006-01-02 15:04:05 -07:00")
                        << ", want " << (want >= 0 ? show(from + want, utc) : "none before " + show(to, utc));
        }
        return got.UnixSec();
      };
      // Around the change, at random seconds, and every match in turn.
      for (int64_t d : {-2, -1, 0, 1, 2}) {
        for (int64_t at : {w.change, w.change + 1800, w.change + 3600, w.change + 7200}) check(at + d, 0);
      }
      for (int i = 0; i < kStarts; ++i) {
        check(from + int64_t(rng() % uint64_t(to - from - 1)), i % 8 == 0 ? 500000000 : 0);
      }
      int64_t s = from;
      for (int i = 0; i < kChain && s < to; ++i) {
        const int64_t got = check(s, 0);
        if (got < s) break;
        s = got + 1;
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << checked << " starts";
}

}  // namespace cron_search
