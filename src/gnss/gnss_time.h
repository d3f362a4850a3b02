#pragma once
// Navigation system codes, satellite codes (G05, R07, C12, E11, J02) and the
// conversions between calendar time and the week-and-seconds counts of GPS,
// BeiDou and Galileo time.
//
// Every count is taken on the UTC time line: no operation here adds or removes
// leap seconds. A zero time argument means "now" where stated; results are in UTC.
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace ephgate::gnss {

// The system codes (one byte each).
struct NavSysCodes {
  uint8_t GLO;
  uint8_t BDS;
  uint8_t GPS;
  uint8_t GAL;
  uint8_t SBS;
  uint8_t QZS;
};
inline constexpr NavSysCodes NavSys{1, 2, 3, 4, 5, 6};

inline constexpr int64_t SecondsPerWeek = 604800;

// Epochs: GPS time 1980-01-06, BeiDou time 2006-01-01, Galileo time 1999-08-22 (UTC).
const Time& GpsEpoch();
const Time& BdsEpoch();
const Time& GalEpoch();

// The BeiDou epoch for BDS, the Galileo epoch for GAL, the GPS epoch otherwise.
Time GetStartTime(uint8_t sys);
// Weeks per roll-over: BeiDou 8192, Galileo 4096, every other system 1024.
int64_t GetCycleWeek(uint8_t sys);

// Week (rounded down) and seconds of week since the GPS epoch; zero time = now.
std::pair<int64_t, double> ToGPSTime(const Time& t);
// GPS epoch + week + sow rounded to whole milliseconds (no leap seconds).
Time GPSToUtcTime(uint32_t week, double sow);
// Week (truncated toward zero) and seconds of week since the GPS epoch.
std::pair<int64_t, double> Time2GpsT(const Time& t);
// The week congruent to `week` modulo 1024 within 512 weeks of the GPS week of
// ref (zero ref = now).
int64_t AdjGpsWeek(int64_t week, const Time& ref);
// GPS epoch + week + the whole seconds of sow.
Time Gpst2Time(int64_t week, double sow);
// Completes a transmitted week: Galileo through AdjGpsWeek of its low 10 bits
// (giving a GPS week), other systems by the roll-overs between their epoch and
// ref (zero ref = now). Returns the full week and epoch + week + sow.
std::pair<uint32_t, Time> AdjustWeekTime(uint32_t week, uint8_t sys, const Time& ref, double sow);

// "G05", "S20" (GPS numbers 120 to 187), "S120" (SBAS), "C12", "E11", "R07",
// "J02"; "GNN", "CNN", "ENN", "RNN", "JNN" out of range, "NNN" for another system.
std::string GetPrnStrCode(uint8_t sat, uint8_t sys);
// Empty when the number lies in its system's range (GPS: always).
Error CheckSatIdInvalid(int64_t sat, uint8_t sys);

// Internal helpers shared by the time computations of this module.
namespace detail {
// The time `sec` whole seconds and `nsec` nanoseconds after t (either may be
// negative), in UTC.
Time AddExact(const Time& t, int64_t sec, int64_t nsec);
// Truncation toward zero that saturates (NaN gives 0).
int64_t TruncSat(double v);
// t - from in hours as a float (whole hours plus the rest in nanoseconds / 3.6e12).
double HoursBetween(const Time& from, const Time& t);
// The reference time: t itself, or now in UTC for the zero time.
Time RefOrNow(const Time& t);
}  // namespace detail

}  // namespace ephgate::gnss
