#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" fill), as HTTP Basic authorisation
// carries an account.
#include <string>
#include <string_view>

namespace ephgate::utils {

// The Base64 text of s, filled with "=" to a multiple of four characters.
std::string Base64Encode(std::string_view s);

// Decodes in into out. Trailing "=" are optional (any number is taken); every
// other character must be of the alphabet, so white space and an inner "="
// are refused, as is a length that leaves a lone character. Unused low bits of
// the last character are not checked. False on refusal (out is then unusable).
bool Base64Decode(std::string_view in, std::string& out);

}  // namespace ephgate::utils
