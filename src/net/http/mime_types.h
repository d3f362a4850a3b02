#pragma once
// Media types by file extension: a built-in table, then /etc/mime.types.
// Text types get "; charset=utf-8" when the table names no charset.
#include <string>
#include <string_view>

namespace ephgate::net {

// The type for an extension with its dot (".html"); "" when unknown. The
// exact spelling is tried first, then the lower-case one.
std::string TypeByExtension(std::string_view ext);

}  // namespace ephgate::net
