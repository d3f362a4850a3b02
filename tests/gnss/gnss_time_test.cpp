// Time scales, week completion and satellite codes.
#include <gtest/gtest.h>

#include "gnss/gnss_time.h"
#include "gnss_times.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

using gnsstest::gpsWeek;
using gnsstest::utc;

TEST(GnssTime, Epochs) {
  EXPECT_TRUE(GetStartTime(NavSys.GPS).Equal(utc(1980, 1, 6, 0, 0, 0)));
  EXPECT_TRUE(GetStartTime(NavSys.GLO).Equal(utc(1980, 1, 6, 0, 0, 0)));
  EXPECT_TRUE(GetStartTime(NavSys.BDS).Equal(utc(2006, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(GetStartTime(NavSys.GAL).Equal(utc(1999, 8, 22, 0, 0, 0)));
  EXPECT_EQ(GetCycleWeek(NavSys.BDS), 8192);
  EXPECT_EQ(GetCycleWeek(NavSys.GAL), 4096);
  EXPECT_EQ(GetCycleWeek(NavSys.GPS), 1024);
  EXPECT_EQ(GetCycleWeek(NavSys.QZS), 1024);
}

TEST(GnssTime, ToGPSTime) {
  auto [w, s] = ToGPSTime(utc(1980, 1, 13, 0, 0, 0, 500000000));
  EXPECT_EQ(w, 1);
  EXPECT_EQ(s, 0.5);
  auto [w2, s2] = ToGPSTime(utc(2022, 6, 27, 12, 0, 0));
  EXPECT_EQ(w2, 2216);
  EXPECT_EQ(s2, 86400 + 12 * 3600);
  // The zero time is now.
  auto [wn, sn] = ToGPSTime(Time());
  auto [wr, sr] = ToGPSTime(Now());
  EXPECT_LE(wr - wn, 1);
  EXPECT_GE(wn, 2300);
  (void)sn;
  (void)sr;
}

TEST(GnssTime, GPSToUtcTimeRoundsToMilliseconds) {
  EXPECT_TRUE(GPSToUtcTime(0, 1.0004).Equal(utc(1980, 1, 6, 0, 0, 1)));
  EXPECT_TRUE(GPSToUtcTime(0, 1.0005).Equal(utc(1980, 1, 6, 0, 0, 1, 1000000)));
  EXPECT_TRUE(GPSToUtcTime(2216, 7200).Equal(utc(2022, 6, 26, 2, 0, 0)));
}

TEST(GnssTime, Time2GpsTAndGpst2Time) {
  auto [w, s] = Time2GpsT(gpsWeek(2216, 100).Add(Millisecond * 250));
  EXPECT_EQ(w, 2216);
  EXPECT_EQ(s, 100.25);
  EXPECT_TRUE(Gpst2Time(1, 10.9).Equal(utc(1980, 1, 13, 0, 0, 10)));
}

TEST(GnssTime, AdjGpsWeek) {
  EXPECT_EQ(AdjGpsWeek(5, gpsWeek(2220)), 2053);
  EXPECT_EQ(AdjGpsWeek(1023, gpsWeek(2049)), 2047);
  EXPECT_EQ(AdjGpsWeek(168, gpsWeek(2216, 3600)), 2216);
  EXPECT_EQ(AdjGpsWeek(1, gpsWeek(2047, 600000)), 2049);  // just after a roll-over
}

TEST(GnssTime, AdjustWeekTime) {
  Time bdsRef = BdsEpoch().Add(Second * (850LL * 604800 + 1000));
  auto [wb, tb] = AdjustWeekTime(100, NavSys.BDS, bdsRef, 3600.5);
  EXPECT_EQ(wb, 100u);
  EXPECT_TRUE(tb.Equal(BdsEpoch().Add(Second * (100LL * 604800 + 3600) + Millisecond * 500)));
  auto [wg, tg] = AdjustWeekTime(190, NavSys.GPS, gpsWeek(2240), 0);
  EXPECT_EQ(wg, 190u + 2 * 1024);
  EXPECT_TRUE(tg.Equal(gpsWeek(2238)));
  // Galileo: the low ten bits placed as a GPS week near the reference.
  auto [we, te] = AdjustWeekTime(1195, NavSys.GAL, gpsWeek(2216), 60.7);
  EXPECT_EQ(we, 2219u);
  EXPECT_TRUE(te.Equal(gpsWeek(2219, 60)));
  EXPECT_EQ(AdjustWeekTime(1192, NavSys.GAL, gpsWeek(2216), 0).first, 2216u);
}

TEST(GnssTime, SatelliteCodes) {
  struct {
    uint8_t n;
    uint8_t sys;
    const char* code;
  } cases[] = {
      {5, NavSys.GPS, "G05"},   {0, NavSys.GPS, "GNN"},   {40, NavSys.GPS, "G40"},  {41, NavSys.GPS, "GNN"},
      {120, NavSys.GPS, "S20"}, {187, NavSys.GPS, "S87"}, {188, NavSys.GPS, "GNN"}, {120, NavSys.SBS, "S120"},
      {5, NavSys.SBS, "S05"},   {27, NavSys.GLO, "R27"},  {28, NavSys.GLO, "RNN"},  {7, NavSys.GLO, "R07"},
      {67, NavSys.BDS, "C67"},  {68, NavSys.BDS, "CNN"},  {12, NavSys.BDS, "C12"},  {11, NavSys.GAL, "E11"},
      {41, NavSys.GAL, "ENN"},  {2, NavSys.QZS, "J02"},   {41, NavSys.QZS, "JNN"},  {3, 9, "NNN"},
  };
  for (auto& c : cases) EXPECT_EQ(GetPrnStrCode(c.n, c.sys), c.code) << int(c.n) << "/" << int(c.sys);
}

TEST(GnssTime, CheckSatIdInvalid) {
  EXPECT_TRUE(CheckSatIdInvalid(0, NavSys.GPS).IsNil());
  EXPECT_TRUE(CheckSatIdInvalid(64, NavSys.QZS).IsNil());
  EXPECT_EQ(CheckSatIdInvalid(65, NavSys.QZS).Text(), "错误的QZS卫星号:65");
  EXPECT_EQ(CheckSatIdInvalid(0, NavSys.BDS).Text(), "错误的BD卫星号:0");
  EXPECT_EQ(CheckSatIdInvalid(41, NavSys.GAL).Text(), "错误的GAL卫星号:41");
  EXPECT_EQ(CheckSatIdInvalid(28, NavSys.GLO).Text(), "错误的GLONASS卫星号:28");
  EXPECT_EQ(CheckSatIdInvalid(119, NavSys.SBS).Text(), "错误的SBS卫星号:119");
  EXPECT_TRUE(CheckSatIdInvalid(187, NavSys.SBS).IsNil());
  EXPECT_EQ(CheckSatIdInvalid(1, 9).Text(), "未知的系统[9]");
}

}  // namespace
