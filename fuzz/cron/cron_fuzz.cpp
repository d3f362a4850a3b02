// Cron expressions on any text: no crash, and for every expression accepted,
// the next time is the earliest matching one, checked against a search that
// walks the instants second by second from the start (skipping a whole day,
// hour or minute whose own field does not match), each read on the wall
// clock through the C library (localtime_r with TZ set), as the unit suite's
// search does: where the clock has just jumped ahead, the skipped wall time
// falls on the instant as well, and a repeated wall time matches in both of
// its passes.
//
// Input: a byte choosing the zone (bits 0-2: UTC, a fixed offset, or a zone
// with clock changes of one hour, half an hour or two hours), a fraction of
// a second (bit 3), and a start near a clock change of the start's year
// (bit 4, in its first half or, bit 5, its second); eight bytes of start time
// (seconds within 1970..2099), then the expression.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "check.h"
#include "tasks/cron_expr.h"

using namespace ephgate;
using tasks::CronExp;
using tasks::CronExpItem;

namespace {

bool matches(const CronExpItem& it, int64_t x) {
  if (it.NextValFunc == &CronExpItem::getNextVal_T0) return true;
  if (it.NextValFunc == &CronExpItem::getNextVal_Val) return x == it.Val;
  if (it.NextValFunc == &CronExpItem::getNextVal_Boundary) return it.Min <= x && x <= it.Max;
  if (it.NextValFunc == &CronExpItem::getNextVal_Vals) {
    for (int64_t v : it.Vals) {
      if (v == x) return true;
    }
    return false;
  }
  if (it.NextValFunc == &CronExpItem::getNextVal_Interval) {
    if (it.Interval == 0) return x == it.Start;
    return x >= it.Start && (x - it.Start) % it.Interval == 0;
  }
  FUZZ_CHECK(false, "an item of no known kind");
  return false;
}

// Days since 1970-01-01 of a civil date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}
int64_t lastDay(int64_t y, int64_t m) {
  return daysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - daysFromCivil(y, m, 1);
}

// The day-of-month list: "0" the last day, a part that is not a number day 1.
bool dayMatches(const std::string& dom, int64_t y, int64_t m, int64_t d) {
  if (dom.empty()) return true;
  size_t from = 0;
  while (true) {
    const size_t comma = dom.find(',', from);
    const std::string_view part =
        std::string_view(dom).substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int64_t v = part.empty() ? -1 : 0;
    for (char c : part) {
      if (c < '0' || c > '9' || v > 2147483647) {
        v = -1;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (v > 2147483647 || v < 0) v = 1;
    if (v == d || (v == 0 && d == lastDay(y, m))) return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

// Seconds from the wall time `wall` to the next wall time that may match (0:
// it matches): to the next day, hour or minute when its own field does not
// match, else to the next second.
int64_t skip(const CronExp& e, int64_t wall) {
  const int64_t day = wall >= 0 ? wall / 86400 : -((-wall + 86399) / 86400);
  const int64_t sod = wall - day * 86400;
  int64_t y, m, d;
  civilFromDays(day, y, m, d);
  if (!dayMatches(e.dayofmonth, y, m, d)) return 86400 - sod;
  if (!matches(e.hours, sod / 3600)) return 3600 - sod % 3600;
  if (!matches(e.minutes, sod / 60 % 60)) return 60 - sod % 60;
  if (!matches(e.seconds, sod % 60)) return 1;
  return 0;
}

// The zone's offset at an instant, through the C library for a local zone.
struct Offsets {
  bool local = false;
  int fixed = 0;
  int operator()(int64_t s) const {
    if (!local) return fixed;
    const time_t t = time_t(s);
    struct tm tm{};
    localtime_r(&t, &tm);
    return int(tm.tm_gmtoff);
  }
  // The first instant in (from, to] whose offset is not `was` (one change
  // there at most); to when there is none.
  int64_t changeIn(int64_t from, int64_t to, int was) const {
    while (to - from > 1) {
      const int64_t mid = from + (to - from) / 2;
      if ((*this)(mid) == was) {
        from = mid;
      } else {
        to = mid;
      }
    }
    return to;
  }
};

// The first instant at or after `from` that matches, within a search
// horizon; -1 when none. Clock changes are assumed to be more than a day
// apart, as they are in the zones drawn.
int64_t search(const CronExp& e, int64_t from, const Offsets& off) {
  constexpr int64_t kMostJump = 2 * 3600;
  const int64_t end = from + int64_t(400) * 86400;
  int64_t s = from;
  int o = off(s);
  // The skipped wall times of a jump ahead: s + before on the instants up to
  // jumpEnd.
  int64_t jumpEnd = s;
  int before = 0;
  auto jumped = [&](int64_t at, int was, int now) {
    if (now > was) {
      jumpEnd = at + (now - was);
      before = was;
    }
  };
  if (const int was = off(s - kMostJump); was != o) jumped(off.changeIn(s - kMostJump, s, was), was, o);
  while (s < end) {
    if (s < jumpEnd) {
      if (skip(e, s + o) == 0 || skip(e, s + before) == 0) return s;
      ++s;
      continue;
    }
    const int64_t k = skip(e, s + o);
    if (k == 0) return s;
    if (off(s + k) != o) {
      const int64_t at = off.changeIn(s, s + k, o);
      const int now = off(at);
      jumped(at, o, now);
      o = now;
      s = at;
      continue;
    }
    s += k;
  }
  return -1;
}

// The start of a year's first or second half, in UTC.
int64_t halfYear(int64_t sec, bool second) {
  const time_t t = time_t(sec);
  struct tm tm{};
  gmtime_r(&t, &tm);
  return daysFromCivil(tm.tm_year + 1900, second ? 7 : 1, 1) * 86400;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 || size > 512) return 0;
  static const struct {
    const char* tz;  // null: a fixed offset
    int offset;
  } kZones[] = {
      {nullptr, 0},         {nullptr, 5 * 3600 + 1800}, {nullptr, -8 * 3600},       {nullptr, 14 * 3600},
      {"Europe/Berlin", 0}, {"America/New_York", 0},    {"Australia/Lord_Howe", 0}, {"Antarctica/Troll", 0},
  };
  const auto& z = kZones[data[0] & 7];
  Offsets off;
  ZonePtr zone;
  if (z.tz) {
    // The code under test follows TZ by itself; the C library reads it again
    // at tzset.
    static std::string set;
    if (set != z.tz) {
      set = z.tz;
      setenv("TZ", z.tz, 1);
      tzset();
    }
    off.local = true;
    zone = Local();
  } else {
    off.fixed = z.offset;
    zone = z.offset == 0 ? UTC() : FixedZone("F", z.offset);
  }
  uint64_t raw;
  std::memcpy(&raw, data + 1, 8);
  int64_t sec = int64_t(raw % uint64_t(4102444800));  // 1970 .. 2099
  const int64_t nsec = (data[0] & 8) ? int64_t(raw >> 34) % 1000000000 : 0;
  if (off.local && (data[0] & 16)) {
    // Near the clock change of that half year, if the zone had one.
    const int64_t a = halfYear(sec, data[0] & 32), b = a + 181 * 86400;
    const int was = off(a);
    if (off(b) != was) sec = off.changeIn(a, b, was) + int64_t(raw >> 40) % 14400 - 7200;
  }
  const Time start = Time::Unix(sec, nsec).In(zone);
  const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);

  CronExp e;
  if (e.ParseTextEx(text, start)) return 0;
  // A range written backwards ("35-11") is accepted and matches its start
  // alone, which no rule states: left out here.
  for (const CronExpItem* it : {&e.seconds, &e.minutes, &e.hours}) {
    if (it->NextValFunc == &CronExpItem::getNextVal_Boundary && it->Min > it->Max) return 0;
  }
  const Time next = e.GetNextTime(start);
  const int64_t want = search(e, sec + (nsec ? 1 : 0), off);
  const int64_t got = next.UnixSec();
  auto show = [&](int64_t s) { return Time::Unix(s, 0).In(zone).Format("2006-01-02 15:04:05 -0700"); };
  FUZZ_CHECK(next.Nanosecond() == 0, "a next time with a fraction of a second");
  FUZZ_CHECK(next.Location() == start.Location(), "a next time in another zone");
  FUZZ_CHECK(got == want, "%s \"%s\" from %s: next %s, the earliest match %s", z.tz ? z.tz : "fixed", text.c_str(),
             start.Format("2006-01-02 15:04:05.000 -0700").c_str(), show(got).c_str(),
             want < 0 ? "none within 400 days" : show(want).c_str());
  return 0;
}
