// Ephemeris time: completes the truncated week of a decoded record and places
// it on its system's time scale (GPS time for GPS, SBAS, QZSS, Galileo and
// GLONASS, BeiDou time for BeiDou), without leap seconds except the fixed
// GPS-UTC offset of the GLONASS times.
#include "base/format.h"
#include "gnss/rtcm_eph.h"
#include "logging/ilogger.h"
#include "utils/cfmod.h"

namespace ephgate::gnss {

ephgate::Time UTC2GPSTime(const ephgate::Time& t) { return detail::AddExact(t, GpsUtcLeapSeconds, 0); }
ephgate::Time GPSTime2UTC(const ephgate::Time& t) { return detail::AddExact(t, -GpsUtcLeapSeconds, 0); }

void RtcmEph::DecodeEphTime() {
  if (Sys == NavSys.GPS || Sys == NavSys.SBS) {
    decodeGPSTime();
  } else if (Sys == NavSys.GAL) {
    decodeGALTime();
  } else if (Sys == NavSys.BDS) {
    decodeBDTime();
  } else if (Sys == NavSys.GLO) {
    decodeGLOTime();
  } else if (Sys == NavSys.QZS) {
    decodeGPSTime();
  } else {
    logging::DefaultILogger()->ErrTypef("GNSS-WARN", "解码时间异常:未知的系统%d", Sys);
  }
}

namespace {

// Week crossover: an ephemeris is broadcast within hours of its Toe, so a
// completed week that puts Toe between half a week and a week away from the
// reference belongs to the neighbouring week (the sender gave the week of
// transmission, which differs from the week of Toe around a week change).
uint32_t crossOverWeek(uint32_t week, double toe, const ephgate::Time& epoch, const ephgate::Time& ref) {
  double tt = double(epoch.AbsSeconds() - ref.AbsSeconds() + int64_t(week) * SecondsPerWeek) + toe -
              double(ref.Nanosecond() - epoch.Nanosecond()) / 1e9;
  if (tt < -302400 && tt > -604800) return week + 1;
  if (tt >= 302400 && tt < 604800) return week - 1;
  return week;
}

}  // namespace

void RtcmEph::decodeGPSTime() {
  // The week nearest to the reference among those with the transmitted low
  // ten bits, so a record is never dated a roll-over period ahead.
  ephgate::Time ref = detail::RefOrNow(RefUtcTime);
  ephgate::Time epoch = GetStartTime(Sys);
  Week = crossOverWeek(uint32_t(AdjGpsWeek(int64_t(Week), ref)), Toe, epoch, ref);
  Time = detail::AddExact(epoch, int64_t(Week) * SecondsPerWeek + detail::TruncSat(Toc), 0);
}

void RtcmEph::decodeGALTime() {
  ephgate::Time ref = detail::RefOrNow(RefUtcTime);
  auto [week, t] = AdjustWeekTime(Week, NavSys.GAL, ref, Toc);
  Week = crossOverWeek(week, Toe, GpsEpoch(), ref);
  Time = Week == week ? t : Gpst2Time(int64_t(Week), Toc);
}

void RtcmEph::decodeBDTime() {
  ephgate::Time ref = detail::RefOrNow(RefUtcTime);
  auto [week, t] = AdjustWeekTime(Week, NavSys.BDS, ref, Toc);
  Week = crossOverWeek(week, Toe, BdsEpoch(), ref);
  Time = Week == week ? t : detail::AddExact(BdsEpoch(), int64_t(Week) * SecondsPerWeek, detail::TruncSat(Toc * 1e9));
}

void RtcmEph::decodeGLOTime() {
  auto [refWeek, refSow] = ToGPSTime(RefUtcTime);
  double sod = utils::Cfmod(refSow, 86400);
  // Moves a UTC time of day to within half a day of the reference's.
  auto nearDay = [sod](double tod) {
    if (tod < sod - 43200) return tod + 86400;
    if (tod > sod + 43200) return tod - 86400;
    return tod;
  };
  double tof = nearDay(double(TK) - 10800);
  uint32_t week = uint32_t(refWeek);
  TimeTof = UTC2GPSTime(GPSToUtcTime(week, refSow - sod + tof));
  Toe = nearDay(Toe);
  Time = UTC2GPSTime(GPSToUtcTime(week, refSow - sod + Toe));
}

}  // namespace ephgate::gnss
