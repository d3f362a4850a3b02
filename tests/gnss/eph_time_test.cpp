// Ephemeris time: week completion and the time scale of each system.
#include <gtest/gtest.h>

#include "capture_logger.h"
#include "gnss/rtcm_eph.h"
#include "gnss_times.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

using gnsstest::gpsWeek;
using gnsstest::utc;

RtcmEphPtr rec(uint8_t sys, uint32_t week, double toc, const Time& ref) {
  auto e = NewRtcmEph(sys);
  e->Week = week;
  e->Toc = toc;
  e->RefUtcTime = ref;
  return e;
}

TEST(EphTime, GpsQzssSbasTakeTheNearestWeek) {
  for (uint8_t sys : {NavSys.GPS, NavSys.QZS, NavSys.SBS}) {
    auto e = rec(sys, 168, 7200, utc(2022, 6, 27, 12, 0, 0));
    e->DecodeEphTime();
    EXPECT_EQ(e->Week, 2216u);
    EXPECT_TRUE(e->Time.Equal(utc(2022, 6, 26, 2, 0, 0))) << e->Time.String();

    // Transmitted week 1023 with the reference in week 2049: week 2047, not 3071.
    auto r = rec(sys, 1023, 0, gpsWeek(2049, 1000));
    r->DecodeEphTime();
    EXPECT_EQ(r->Week, 2047u);
    EXPECT_TRUE(r->Time.Equal(gpsWeek(2047)));
  }
}

TEST(EphTime, GpsRollOverBothWays) {
  // Decoded just after a roll-over: a week sent just before it stays behind.
  auto e = rec(NavSys.GPS, 1023, 604784, gpsWeek(2048, 30));
  e->DecodeEphTime();
  EXPECT_EQ(e->Week, 2047u);
  // Decoded just before a roll-over, an ephemeris of the next week is ahead.
  auto f = rec(NavSys.GPS, 0, 0, gpsWeek(2047, 604000));
  f->DecodeEphTime();
  EXPECT_EQ(f->Week, 2048u);
}

// Around a week change the sender may give the week of transmission while Toe
// is already in the next week (or the other way round): the week whose Toe
// lies within half a week of the reference.
TEST(EphTime, WeekCrossover) {
  Time satNight = gpsWeek(2304, 6 * 86400 + 84600);  // Saturday 23:30
  Time sunMorning = gpsWeek(2305, 1800);             // Sunday 00:30
  struct {
    uint8_t sys;
    uint32_t week;  // as transmitted
    double toe;
    Time ref;
    uint32_t want;
  } cases[] = {
      {NavSys.GPS, 2304 % 1024, 3600, satNight, 2305},
      {NavSys.GPS, 2305 % 1024, 3600, satNight, 2305},
      {NavSys.GPS, 2304 % 1024, 597600, satNight, 2304},
      {NavSys.GPS, 2305 % 1024, 597600, sunMorning, 2304},
      {NavSys.QZS, 2304 % 1024, 3600, satNight, 2305},
      {NavSys.GAL, 2304 - 1024, 3600, satNight, 2305},
      {NavSys.BDS, 2304 - 1356, 3600, satNight, 2305 - 1356},
      {NavSys.BDS, 2305 - 1356, 597600, sunMorning, 2304 - 1356},
  };
  for (auto& c : cases) {
    auto e = rec(c.sys, c.week, c.toe, c.ref);
    e->Toe = c.toe;
    e->DecodeEphTime();
    EXPECT_EQ(e->Week, c.want) << int(c.sys) << " " << c.week << " " << c.toe;
    Time epoch = c.sys == NavSys.BDS ? BdsEpoch() : GpsEpoch();
    EXPECT_TRUE(e->Time.Equal(epoch.Add(Second * (int64_t(c.want) * 604800 + int64_t(c.toe)))));
  }
}

TEST(EphTime, GalileoWeeksBecomeGpsWeeks) {
  auto e = rec(NavSys.GAL, 1195, 600.5, gpsWeek(2216, 10));
  e->DecodeEphTime();
  EXPECT_EQ(e->Week, 2219u);
  EXPECT_TRUE(e->Time.Equal(gpsWeek(2219, 600)));
  auto f = rec(NavSys.GAL, 1192, 0, gpsWeek(2216, 10));
  f->DecodeEphTime();
  EXPECT_EQ(f->Week, 2216u);
}

TEST(EphTime, BeiDouOnItsOwnScale) {
  auto e = rec(NavSys.BDS, 860, 14400, utc(2022, 6, 27, 12, 0, 0));
  e->DecodeEphTime();
  EXPECT_EQ(e->Week, 860u);
  EXPECT_TRUE(e->Time.Equal(BdsEpoch().Add(Second * (860LL * 604800 + 14400))));
}

TEST(EphTime, GlonassDayOfTheReference) {
  struct {
    Time ref;
    int tb;
    double toe;
    Time want;
  } cases[] = {
      // 23:50 UTC, t_b 2 (00:30 Moscow time next day): Toe -9000 + 86400.
      {utc(2022, 6, 27, 23, 50, 0), 2, -9000 + 86400, utc(2022, 6, 27, 21, 30, 18)},
      // 00:10 UTC, t_b 11: Toe stays -900, the previous UTC day.
      {utc(2022, 6, 28, 0, 10, 0), 11, -900, utc(2022, 6, 27, 23, 45, 18)},
      // Midday: same day.
      {utc(2022, 6, 28, 12, 0, 0), 60, 43200, utc(2022, 6, 28, 12, 0, 18)},
  };
  for (auto& c : cases) {
    auto e = NewRtcmEph(NavSys.GLO);
    e->RefUtcTime = c.ref;
    e->Iode = uint16_t(c.tb);
    e->Toe = 900.0 * c.tb - 10800;
    e->TK = uint32_t(c.tb * 900 - 30);  // frame time half a minute before t_b
    e->DecodeEphTime();
    EXPECT_EQ(e->Toe, c.toe);
    EXPECT_TRUE(e->Time.Equal(c.want)) << e->Time.String();
    EXPECT_TRUE(e->TimeTof.Equal(c.want.Add(-Second * 30))) << e->TimeTof.String();
    EXPECT_EQ(e->Week, 0u);
  }
}

TEST(EphTime, UnknownSystemLogsAndChangesNothing) {
  gnsstest::ScopedCapture log;
  auto e = NewRtcmEph(0);
  e->Week = 5;
  e->DecodeEphTime();
  EXPECT_EQ(e->Week, 5u);
  EXPECT_TRUE(e->Time.IsZero());
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, "GNSS-WARN");
  EXPECT_EQ(recs[0].text, "解码时间异常:未知的系统0");
}

}  // namespace
