#pragma once
// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate), and on input
// also the RFC 850 and asctime forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace ephgate::net {

// The IMF-fixdate text of a Unix second.
std::string FormatHttpDate(int64_t unixSec);
std::string FormatHttpDate(const Time& t);
// The Unix second of an HTTP date text; ok false when it is none of the three forms.
std::pair<int64_t, bool> ParseHttpDateUnix(std::string_view text);

}  // namespace ephgate::net
