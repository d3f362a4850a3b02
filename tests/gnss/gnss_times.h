// Instants for the GNSS tests: a UTC date and the start of a GPS week.
#pragma once

#include "base/time.h"
#include "gnss/gnss_time.h"

namespace gnsstest {

inline ephgate::Time utc(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return ephgate::Time::Date(y, mo, d, h, mi, s, ns, ephgate::UTC());
}

// The instant of a GPS week and second (no leap seconds).
inline ephgate::Time gpsWeek(int64_t week, int64_t sow = 0) {
  return ephgate::gnss::GpsEpoch().Add(ephgate::Second * (week * 604800 + sow));
}

}  // namespace gnsstest
