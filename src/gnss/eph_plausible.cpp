#include "gnss/eph_plausible.h"

#include <cmath>

#include "base/format.h"

namespace ephgate::gnss {

namespace {

constexpr EphBound kBounds[] = {
    // Satellite numbers, as RTKLIB's decoders take them.
    {NavSys.GPS, "卫星号", 1, 32, "GPS PRN 1-32 in message 1019"},
    {NavSys.GLO, "卫星号", 1, 24, "GLONASS slots 1-24 in message 1020"},
    {NavSys.BDS, "卫星号", 1, 63, "BeiDou PRN 1-63 in message 1042; 0 names no satellite"},
    {NavSys.QZS, "卫星号", 1, 10, "QZSS PRN 193-202, sent as PRN - 192 in message 1044"},
    {NavSys.GAL, "卫星号", 1, 36, "Galileo SVID 1-36 in messages 1045 and 1046"},
    // Square root of the semi-major axis, m^½.
    {NavSys.GPS, "√A", 5000, 5300, "GPS MEO: nominal a 26,560 km (√A 5153.7); ±150 spans ±1,500 km of a"},
    {NavSys.GAL, "√A", 5200, 5600, "Galileo MEO: nominal a 29,600 km (√A 5440.6); E14/E18 a 27,977 km (√A 5289.4)"},
    {NavSys.BDS, "√A", 5100, 5500, "BeiDou MEO: a 27,906 km (√A 5282.6)"},
    {NavSys.BDS, "√A", 6300, 6700, "BeiDou IGSO and GEO: a 42,164 km (√A 6493.4)"},
    {NavSys.QZS, "√A", 6300, 6700, "QZSS QZO and GEO: a 42,164 km (√A 6493.4)"},
    // Eccentricity: the interface documents give 0.03 (GPS) and 0.5 as the
    // field's range; real orbits stay below 0.02 but for the ones named.
    {NavSys.GPS, "e", 0, 0.05, "GPS: at most 0.03 by IS-GPS-200, real ones below 0.02"},
    {NavSys.GAL, "e", 0, 0.2, "Galileo: E14/E18 e 0.16, the others below 0.01"},
    {NavSys.QZS, "e", 0, 0.2, "QZSS: QZO e 0.075 ± 0.015, GEO near 0"},
    {NavSys.BDS, "e", 0, 0.1, "BeiDou: real MEO, IGSO and GEO orbits below 0.01"},
    {NavSys.GLO, "半径", 25000, 26500, "GLONASS: orbit radius 25,510 km, e below 0.01 (±255 km)"},
};

double valueOf(const RtcmEph& e, std::string_view what) {
  if (what == "卫星号") return double(e.Satid);
  if (what == "√A") return e.A;
  if (what == "e") return e.E;
  return std::sqrt(e.Pos[0] * e.Pos[0] + e.Pos[1] * e.Pos[1] + e.Pos[2] * e.Pos[2]) / 1000;
}

}  // namespace

std::span<const EphBound> EphPlausibilityBounds() { return kBounds; }

bool EphPlausible(const RtcmEph& e) {
  // Bounds of one quantity follow each other in the table: a run fits when
  // one of its bounds does.
  const std::span<const EphBound> bounds = kBounds;
  for (size_t i = 0; i < bounds.size();) {
    const EphBound& b = bounds[i];
    size_t k = i;
    bool fits = false;
    for (; k < bounds.size() && bounds[k].sys == b.sys && std::string_view(bounds[k].what) == b.what; ++k) {
      if (b.sys != e.Sys) continue;
      const double v = valueOf(e, b.what);
      if (v >= bounds[k].lo && v <= bounds[k].hi) fits = true;
    }
    if (b.sys == e.Sys && !fits) return false;
    i = k;
  }
  return true;
}

Error CheckEphPlausible(const RtcmEph& e) {
  const std::span<const EphBound> bounds = kBounds;
  for (size_t i = 0; i < bounds.size(); ++i) {
    const EphBound& b = bounds[i];
    if (b.sys != e.Sys) continue;
    // Bounds of one quantity are looked at once, at the first of them.
    bool first = true;
    for (size_t k = 0; k < i; ++k)
      if (bounds[k].sys == b.sys && std::string_view(bounds[k].what) == b.what) first = false;
    if (!first) continue;
    const double v = valueOf(e, b.what);
    bool fits = false;
    std::string ranges;
    for (size_t k = i; k < bounds.size(); ++k) {
      const EphBound& o = bounds[k];
      if (o.sys != b.sys || std::string_view(o.what) != b.what) continue;
      if (v >= o.lo && v <= o.hi) fits = true;
      ranges += Sprintf("%s%g~%g", ranges.empty() ? "" : "或", o.lo, o.hi);
    }
    if (!fits) return Errorf("%s=%g, 不在%s之内", b.what, v, ranges);
  }
  return Error();
}

}  // namespace ephgate::gnss
