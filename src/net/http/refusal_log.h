#pragma once
// The listener's warnings about refused connections, and the one limiter of
// warnings per period of the network services. Internal to the sources of
// src/net/ (server_internal.h includes it); no Beast, no asio. Any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ephgate::net::internal {

// The listener's warning about a refused connection or message ("http: <why>
// (<peer>; n since the last line)"), counted by reason (the text of why, one
// of a few fixed texts): a reason's first refusal is written at once, the
// ones after it within 10 s of it (one line every 10 s at most, and none lost
// when no refusal follows). what: the refusal's own text, when it has one
// (what a peer sent, escaped and bounded by the caller); a line ends in ": "
// and the text of the last refusal it counts.
void NoteConnRefusal(std::string_view why, const std::string& peer, std::string_view what = {});
// Any other warning limited as those lines are, counted by key (a fixed text
// of its own): line(n) writes it, standing for n warnings, and is the last
// one noted of the key's period.
using LimitedLine = std::function<void(int64_t n)>;
void NoteLimitedWarning(std::string_view key, LimitedLine line);
// The 10 s above (tests).
void SetConnRefusalPeriod(Duration d);
// Writes what every reason has counted now and starts every reason afresh, as
// after a quiet period (tests).
void FlushConnRefusals();

}  // namespace ephgate::net::internal
