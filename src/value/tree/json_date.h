#pragma once
// The JSON date texts "/Date(ms)/" and the instants of date-time nodes.
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace ephgate::value {

// "invalidate json dateTime format"
extern const Error& ErrJsonDateTime;

// Reads "/Date(count)/" or "Date(count)" with an optional sign and two offset
// characters after the count ("/Date(1600000000123+0800)/"). A count of ten or
// more characters is milliseconds (kept), a shorter one seconds. A count of
// '-' and at least ten digits ("/Date(-0000000001)/", as the JSON writers give
// instants before 1970) is negative milliseconds. The offset is
// checked but does not move the instant, which is already counted from
// 1970-01-01 UTC. The result is shown in the local zone. Instants whose
// nanoseconds since 1970 do not fit in 64 bits fail with the format error.
std::pair<Time, Error> ParserJsonTime(std::string_view s);
// The same check without error texts: the nanoseconds since 1970 on success.
bool ParseJsonTimeNs(std::string_view s, int64_t& ns);
// The instant of a date-time node's nanoseconds, in the local zone.
Time TimeFromUnixNano(int64_t ns);

}  // namespace ephgate::value
