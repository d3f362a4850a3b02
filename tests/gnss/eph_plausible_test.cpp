// Plausibility of decoded ephemerides: every real orbit kind of each
// constellation fits, values just past a bound and junk do not, and every
// bound says where it comes from.
#include "gnss/eph_plausible.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

struct Orbit {
  std::string name;
  uint8_t sys;
  int sat;
  double sqrtA, e;
  double radiusKm;  // GLONASS only
};

RtcmEphPtr recordOf(const Orbit& o) {
  auto e = NewRtcmEph(o.sys);
  e->Satid = uint8_t(o.sat);
  e->A = o.sqrtA;
  e->E = o.e;
  // A GLONASS position on the orbit, off the axes.
  e->Pos = {o.radiusKm * 1000 * 0.6, -o.radiusKm * 1000 * 0.48, o.radiusKm * 1000 * 0.64};
  return e;
}

}  // namespace

// Orbits of the constellations as their operators publish them, each at the
// edges of what its satellites fly: none is refused.
TEST(EphPlausible, RealOrbitsFit) {
  const std::vector<Orbit> real = {
      {"GPS nominal", NavSys.GPS, 1, 5153.65, 0.01, 0},
      {"GPS most eccentric", NavSys.GPS, 32, 5153.8, 0.029, 0},
      {"Galileo nominal", NavSys.GAL, 1, 5440.61, 0.0003, 0},
      {"Galileo E14", NavSys.GAL, 14, 5289.4, 0.162, 0},
      {"Galileo E18", NavSys.GAL, 18, 5289.6, 0.161, 0},
      {"Galileo SVID 36", NavSys.GAL, 36, 5440.6, 0.0005, 0},
      {"BeiDou MEO", NavSys.BDS, 19, 5282.6, 0.001, 0},
      {"BeiDou IGSO", NavSys.BDS, 38, 6493.4, 0.004, 0},
      {"BeiDou GEO", NavSys.BDS, 1, 6493.5, 0.0005, 0},
      {"BeiDou GEO 63", NavSys.BDS, 63, 6493.2, 0.0003, 0},
      {"QZSS QZO", NavSys.QZS, 1, 6493.4, 0.075, 0},
      {"QZSS QZO most eccentric", NavSys.QZS, 4, 6493.5, 0.09, 0},
      {"QZSS GEO", NavSys.QZS, 3, 6493.4, 0.0001, 0},
      {"QZSS PRN 202", NavSys.QZS, 10, 6493.4, 0.07, 0},
      {"GLONASS nominal", NavSys.GLO, 1, 0, 0, 25510},
      {"GLONASS perigee", NavSys.GLO, 24, 0, 0, 25255},
      {"GLONASS apogee", NavSys.GLO, 12, 0, 0, 25765},
  };
  for (const auto& o : real) {
    EXPECT_FALSE(CheckEphPlausible(*recordOf(o))) << o.name;
    EXPECT_TRUE(EphPlausible(*recordOf(o))) << o.name;
  }
}

TEST(EphPlausible, OutsideTheBoundsRefused) {
  struct Case {
    Orbit o;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {{"GPS PRN 0", NavSys.GPS, 0, 5153.6, 0.01, 0}, "卫星号=0"},
      {{"GPS PRN 33", NavSys.GPS, 33, 5153.6, 0.01, 0}, "卫星号=33"},
      {{"GLONASS 25", NavSys.GLO, 25, 0, 0, 25510}, "卫星号=25"},
      {{"Galileo 37", NavSys.GAL, 37, 5440.6, 0.0003, 0}, "卫星号=37"},
      {{"BeiDou 0", NavSys.BDS, 0, 5282.6, 0.001, 0}, "卫星号=0"},
      {{"QZSS 11", NavSys.QZS, 11, 6493.4, 0.075, 0}, "卫星号=11"},
      {{"GPS sqrt(A) 987", NavSys.GPS, 2, 987, 0.01, 0}, "√A=987"},
      {{"GPS sqrt(A) 5301", NavSys.GPS, 2, 5301, 0.01, 0}, "√A=5301"},
      {{"GPS e 0.06", NavSys.GPS, 2, 5153.6, 0.06, 0}, "e=0.06"},
      {{"Galileo with GPS's sqrt(A)", NavSys.GAL, 3, 5153.6, 0.0003, 0}, "√A=5153.6"},
      {{"Galileo e 0.25", NavSys.GAL, 14, 5289.4, 0.25, 0}, "e=0.25"},
      {{"BeiDou between the bands", NavSys.BDS, 12, 6000, 0.001, 0}, "√A=6000, 不在5100~5500或6300~6700之内"},
      {{"BeiDou e 0.5", NavSys.BDS, 12, 5282.6, 0.5, 0}, "e=0.5"},
      {{"QZSS in MEO", NavSys.QZS, 1, 5153.6, 0.075, 0}, "√A=5153.6"},
      {{"QZSS e 0.3", NavSys.QZS, 1, 6493.4, 0.3, 0}, "e=0.3"},
      {{"GLONASS at the centre", NavSys.GLO, 3, 0, 0, 0}, "半径=0"},
      {{"GLONASS below", NavSys.GLO, 3, 0, 0, 24999}, "半径=24999"},
      {{"GLONASS above", NavSys.GLO, 3, 0, 0, 26501}, "半径=26501"},
  };
  for (const auto& c : cases) {
    const Error err = CheckEphPlausible(*recordOf(c.o));
    ASSERT_TRUE(err) << c.o.name;
    EXPECT_FALSE(EphPlausible(*recordOf(c.o))) << c.o.name;
    EXPECT_NE(err.Text().find(c.errPart), std::string::npos) << c.o.name << ": " << err.Text();
  }
}

// Every system that the service serves has bounds, each with its reason;
// SBAS records have none.
TEST(EphPlausible, TableHasReasons) {
  for (uint8_t sys : {NavSys.GPS, NavSys.GLO, NavSys.BDS, NavSys.GAL, NavSys.QZS}) {
    int n = 0;
    for (const auto& b : EphPlausibilityBounds()) {
      if (b.sys != sys) continue;
      ++n;
      EXPECT_LT(b.lo, b.hi);
      EXPECT_GT(std::string(b.why).size(), 10u);
    }
    EXPECT_GE(n, 2) << int(sys);
  }
  auto sbas = NewRtcmEph(NavSys.SBS);
  sbas->Satid = 200;
  EXPECT_FALSE(CheckEphPlausible(*sbas));
}
