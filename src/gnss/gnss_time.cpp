#include "gnss/gnss_time.h"

#include <array>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/no_destructor.h"

namespace ephgate::gnss {

namespace {

constexpr int64_t kUnixToAbs = 62135596800LL;  // seconds from year 1 to 1970
constexpr int64_t kNanos = 1000000000LL;

// A null zone is UTC, and passing it costs no reference counting (made at
// each use: a process-wide one would be destroyed under tasks at exit).
ZonePtr utcZone() { return {}; }

Time unixUTC(int64_t sec) { return Time::FromAbsSeconds(sec + kUnixToAbs, 0, utcZone()); }

// Floor division and its non-negative remainder.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Whole seconds (may be negative) and nanoseconds (0 … 1e9 - 1) from `from` to t.
std::pair<int64_t, int64_t> between(const Time& from, const Time& t) {
  int64_t s = t.AbsSeconds() - from.AbsSeconds();
  int64_t ns = int64_t(t.Nanosecond()) - int64_t(from.Nanosecond());
  if (ns < 0) {
    ns += kNanos;
    s--;
  }
  return {s, ns};
}

// Satellite code tables, made once.
struct PrnTables {
  std::array<std::string, 41> gps, gal, glo, qzs;  // index 1 … 40
  std::array<std::string, 68> bds;                 // index 1 … 67
  std::array<std::string, 256> sbsInGps;           // GPS numbers 120 … 187
  std::array<std::string, 256> sbs;                // SBAS: every number
  PrnTables() {
    for (int i = 1; i <= 40; i++) {
      gps[i] = Sprintf("G%.2d", i);
      gal[i] = Sprintf("E%.2d", i);
      glo[i] = Sprintf("R%.2d", i);
      qzs[i] = Sprintf("J%.2d", i);
    }
    for (int i = 1; i <= 67; i++) bds[i] = Sprintf("C%.2d", i);
    for (int i = 120; i <= 187; i++) sbsInGps[i] = Sprintf("S%.2d", i - 100);
    for (int i = 0; i < 256; i++) sbs[i] = Sprintf("S%.2d", i);
  }
};

const PrnTables& prnTables() {
  static const NoDestructor<PrnTables> t;
  return *t;
}

}  // namespace

namespace detail {

Time AddExact(const Time& t, int64_t sec, int64_t nsec) {
  int64_t s = t.AbsSeconds();
  int64_t ns = int64_t(t.Nanosecond());
  // Normalise nsec first so the sums below stay far from the int64 limits.
  int64_t q = floorDiv(nsec, kNanos);
  s += q;
  ns += nsec - q * kNanos;
  constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 4;
  if (sec > lim) sec = lim;
  if (sec < -lim) sec = -lim;
  return Time::FromAbsSeconds(s + sec, ns, utcZone());
}

int64_t TruncSat(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

double HoursBetween(const Time& from, const Time& t) {
  auto [s, ns] = between(from, t);
  // Go's Duration.Hours: whole hours (toward zero) plus the rest in
  // nanoseconds, the rest taking the sign of the span.
  if (s < 0 && ns > 0) {
    s++;
    ns -= kNanos;
  }
  return double(s / 3600) + double((s % 3600) * kNanos + ns) / 3.6e12;
}

Time RefOrNow(const Time& t) {
  if (!t.IsZero()) return t;
  // The coarse clock (a few milliseconds) is far finer than anything a
  // reference time decides here, and much cheaper to read once per frame.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return Time::FromAbsSeconds(int64_t(ts.tv_sec) + kUnixToAbs, ts.tv_nsec, utcZone());
}

}  // namespace detail

const Time& GpsEpoch() {
  static const NoDestructor<Time> t(unixUTC(315964800));  // 1980-01-06
  return *t;
}
const Time& BdsEpoch() {
  static const NoDestructor<Time> t(unixUTC(1136073600));  // 2006-01-01
  return *t;
}
const Time& GalEpoch() {
  static const NoDestructor<Time> t(unixUTC(935280000));  // 1999-08-22
  return *t;
}

Time GetStartTime(uint8_t sys) {
  if (sys == NavSys.BDS) return BdsEpoch();
  if (sys == NavSys.GAL) return GalEpoch();
  return GpsEpoch();
}

int64_t GetCycleWeek(uint8_t sys) {
  if (sys == NavSys.BDS) return 8192;
  if (sys == NavSys.GAL) return 4096;
  return 1024;
}

std::pair<int64_t, double> ToGPSTime(const Time& t) {
  Time at = detail::RefOrNow(t);
  double hours = detail::HoursBetween(GpsEpoch(), at);
  int64_t week = detail::TruncSat(std::floor(hours / 24 / 7));
  auto [s, ns] = between(GpsEpoch(), at);
  // Seconds from the start of that week to t.
  __int128 ws = __int128(s) - __int128(week) * SecondsPerWeek;
  return {week, double(ws) + double(ns) / 1e9};
}

Time GPSToUtcTime(uint32_t week, double sow) {
  int64_t ms = detail::TruncSat(sow * 1000 + 0.5);
  int64_t sec = floorDiv(ms, 1000);
  int64_t nsec = (ms - sec * 1000) * 1000000;
  return detail::AddExact(GpsEpoch(), int64_t(week) * SecondsPerWeek + sec, nsec);
}

std::pair<int64_t, double> Time2GpsT(const Time& t) {
  auto [s, ns] = between(GpsEpoch(), t);
  double x = double(s) + double(ns) / 1e9;
  int64_t week = detail::TruncSat(x / double(SecondsPerWeek));
  return {week, x - double(week) * double(SecondsPerWeek)};
}

int64_t AdjGpsWeek(int64_t week, const Time& ref) {
  int64_t w = Time2GpsT(detail::RefOrNow(ref)).first;
  return week + ((w - week + 512) / 1024) * 1024;
}

Time Gpst2Time(int64_t week, double sow) {
  constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 4 / SecondsPerWeek;
  if (week > lim) week = lim;
  if (week < -lim) week = -lim;
  int64_t sec = detail::TruncSat(sow);
  if (sec > lim * SecondsPerWeek) sec = lim * SecondsPerWeek;
  if (sec < -lim * SecondsPerWeek) sec = -lim * SecondsPerWeek;
  return detail::AddExact(GpsEpoch(), week * SecondsPerWeek + sec, 0);
}

std::pair<uint32_t, Time> AdjustWeekTime(uint32_t week, uint8_t sys, const Time& ref, double sow) {
  if (sys == NavSys.GAL) {
    int64_t w = AdjGpsWeek(int64_t(week & 0x3FF), ref);
    return {uint32_t(w), Gpst2Time(w, sow)};
  }
  const Time& epoch = sys == NavSys.BDS ? BdsEpoch() : GpsEpoch();
  Time r = detail::RefOrNow(ref);
  int64_t c = GetCycleWeek(sys);
  int64_t cycles = detail::TruncSat(detail::HoursBetween(epoch, r) / 24 / 7 / double(c));
  uint32_t full = week + uint32_t(c) * uint32_t(cycles);
  int64_t ns = detail::TruncSat(sow * 1e9);
  int64_t sec = floorDiv(ns, kNanos);
  return {full, detail::AddExact(epoch, int64_t(full) * SecondsPerWeek + sec, ns - sec * kNanos)};
}

std::string GetPrnStrCode(uint8_t sat, uint8_t sys) {
  const PrnTables& t = prnTables();
  if (sys == NavSys.GPS) {
    if (sat >= 1 && sat <= 40) return t.gps[sat];
    if (sat >= 120 && sat <= 187) return t.sbsInGps[sat];
    return "GNN";
  }
  if (sys == NavSys.SBS) return t.sbs[sat];
  if (sys == NavSys.BDS) return sat >= 1 && sat <= 67 ? t.bds[sat] : "CNN";
  if (sys == NavSys.GAL) return sat >= 1 && sat <= 40 ? t.gal[sat] : "ENN";
  if (sys == NavSys.GLO) return sat >= 1 && sat <= 27 ? t.glo[sat] : "RNN";
  if (sys == NavSys.QZS) return sat >= 1 && sat <= 40 ? t.qzs[sat] : "JNN";
  return "NNN";
}

Error CheckSatIdInvalid(int64_t sat, uint8_t sys) {
  if (sys == NavSys.GPS) return Error();
  if (sys == NavSys.BDS) return sat >= 1 && sat <= 67 ? Error() : Errorf("错误的BD卫星号:%d", sat);
  if (sys == NavSys.GAL) return sat >= 1 && sat <= 40 ? Error() : Errorf("错误的GAL卫星号:%d", sat);
  if (sys == NavSys.GLO) return sat >= 1 && sat <= 27 ? Error() : Errorf("错误的GLONASS卫星号:%d", sat);
  if (sys == NavSys.SBS) return sat >= 120 && sat <= 187 ? Error() : Errorf("错误的SBS卫星号:%d", sat);
  if (sys == NavSys.QZS) return sat >= 1 && sat <= 64 ? Error() : Errorf("错误的QZS卫星号:%d", sat);
  return Errorf("未知的系统[%d]", sys);
}

}  // namespace ephgate::gnss
