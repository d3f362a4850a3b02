#pragma once
// Plausibility of a decoded ephemeris before the service keeps it. A frame
// whose CRC is right may still carry content no real satellite broadcasts (a
// satellite number outside its system's range, an orbit far from its
// constellation's); such a record must neither be served nor displace a real
// one. The bounds are generous: every real orbit, including Galileo E14/E18
// in their eccentric orbit and the inclined and geostationary orbits of
// BeiDou and QZSS, lies well inside them.
#include <cstdint>
#include <span>

#include "base/error.h"
#include "gnss/rtcm_eph.h"

namespace ephgate::gnss {

// One bound: the quantity of a system's records that must lie within
// [lo, hi]. Several bounds of one system and quantity, next to each other in
// the table, are alternatives (the orbit bands of BeiDou).
struct EphBound {
  uint8_t sys;       // NavSys code
  const char* what;  // "卫星号" (satellite number), "√A" (m^½), "e", "半径" (GLONASS position radius, km)
  double lo, hi;
  const char* why;  // where the bound comes from
};

// The table of bounds.
std::span<const EphBound> EphPlausibilityBounds();

// True when the record fits its system's bounds. Systems without bounds
// (SBAS) always fit.
bool EphPlausible(const RtcmEph& e);
// Nil when the record fits; else which value is out of which range.
Error CheckEphPlausible(const RtcmEph& e);

}  // namespace ephgate::gnss
