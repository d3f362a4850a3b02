// Cron expressions on any text: no crash, and for every expression accepted,
// the next time is the earliest matching one, checked against a search that
// walks the wall clock second by second from the start (skipping a whole day,
// hour or minute whose own field does not match).
//
// Input: a byte choosing the zone (UTC or a fixed offset: clock changes are
// not searched here), eight bytes of start time (seconds within 1970..2099,
// and a fraction of a second when the byte says so), then the expression.
#include <cstdint>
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

// The first wall-clock second at or after `wall` that matches, within a
// search horizon; -1 when none.
int64_t search(const CronExp& e, int64_t wall) {
  const int64_t end = wall + int64_t(400) * 86400;
  while (wall < end) {
    const int64_t day = wall >= 0 ? wall / 86400 : -((-wall + 86399) / 86400);
    const int64_t sod = wall - day * 86400;
    int64_t y, m, d;
    civilFromDays(day, y, m, d);
    if (!dayMatches(e.dayofmonth, y, m, d)) {
      wall = (day + 1) * 86400;
    } else if (!matches(e.hours, sod / 3600)) {
      wall += 3600 - sod % 3600;
    } else if (!matches(e.minutes, sod / 60 % 60)) {
      wall += 60 - sod % 60;
    } else if (!matches(e.seconds, sod % 60)) {
      wall += 1;
    } else {
      return wall;
    }
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9 || size > 512) return 0;
  static const int kOffsets[] = {0, 5 * 3600 + 1800, -8 * 3600, 14 * 3600};
  const int offset = kOffsets[data[0] & 3];
  const ZonePtr zone = offset == 0 ? UTC() : FixedZone("F", offset);
  uint64_t raw;
  std::memcpy(&raw, data + 1, 8);
  const int64_t sec = int64_t(raw % uint64_t(4102444800));  // 1970 .. 2099
  const int64_t nsec = (data[0] & 4) ? int64_t(raw >> 34) % 1000000000 : 0;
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
  const int64_t from = sec + (nsec ? 1 : 0) + offset;
  const int64_t want = search(e, from);
  const int64_t got = next.UnixSec() + offset;
  FUZZ_CHECK(next.Nanosecond() == 0, "a next time with a fraction of a second");
  FUZZ_CHECK(got == want, "\"%s\" from %s: next %s, the earliest match %s", text.c_str(),
             start.Format("2006-01-02 15:04:05.000 -0700").c_str(), next.Format("2006-01-02 15:04:05 -0700").c_str(),
             want < 0 ? "none within 400 days"
                      : Time::Unix(want - offset, 0).In(zone).Format("2006-01-02 15:04:05 -0700").c_str());
  return 0;
}
