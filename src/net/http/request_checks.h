#pragma once
// The checks of a request head that Beast's parser leaves to the server:
// the decoded path, the Host value, the framing a Transfer-Encoding allows,
// and the protocol text of a version. Pure functions, of any thread.
#include <string>
#include <string_view>

#include "net/http/request_arena.h"

namespace ephgate::net::internal {

// A decoded path that holds NUL or a ".." element never reaches a handler.
bool unsafePath(const std::string& p);

// A Host value: a name or IPv4 text, or an IPv6 literal in brackets, then
// optionally ":" and a port of digits. Empty is allowed (a target without
// authority).
bool validHost(std::string_view h);

// The framing a Transfer-Encoding allows: 0 when there is none or it is
// chunked alone; else the status of the answer. A body framed by anything
// but a final chunked has no reliable end, so it is never taken as "no
// body" with the rest read as the next request.
int transferCodingStatus(const ReqMessage& m);

// "HTTP/1.1" for version 11.
std::string_view protoText(unsigned version);

}  // namespace ephgate::net::internal
