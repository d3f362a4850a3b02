#pragma once
// The listener's warnings about refused connections. Internal to the sources
// of src/net/ (server_internal.h includes it); no Beast, no asio.
#include <string>
#include <string_view>

#include "base/time.h"

namespace ephgate::net::internal {

// The listener's warning about a refused connection ("http: <why> (<peer>; n
// since the last line)"), counted by reason (the text of why): a reason's
// first refusal is written at once, the ones after it within 10 s of it
// (one line every 10 s at most, and none lost when no refusal follows).
void NoteConnRefusal(std::string_view why, const std::string& peer);
// The 10 s above (tests).
void SetConnRefusalPeriod(Duration d);

}  // namespace ephgate::net::internal
