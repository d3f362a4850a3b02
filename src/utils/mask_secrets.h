#pragma once
// Hides secrets in texts that leave the process through logs, answers, the
// warning list and the change-log page: plugin entries and configurations
// written as JSON, and URLs and "user:pw@host:port" settings anywhere in a
// text. The stored entries and configurations are never changed; only the
// texts shown are.
#include <string>
#include <string_view>

#include "utils/log_text.h"

namespace ephgate::utils {

// What a hidden value becomes.
inline constexpr std::string_view MaskedText = "****";

// Whether values under this key are secret: its lower-cased name contains
// "pass", "pwd", "secret", "token", "auth" or "credential", or ends in "key".
bool IsSecretKey(std::string_view name);

// The text with
// - every JSON value (text, number, literal, object or array) under a secret
//   key replaced by "****" (as a JSON text, so the JSON stays valid),
// - the user-info of every URL ("scheme://user:pw@host", up to the last "@"
//   before the query, so a password may hold "/", ":" and "@") replaced by
//   "****",
// - wherever an "@" is followed by host:port, everything before it back to
//   the start of its value (the JSON text, the blank-free text, or what
//   follows a URL's "://", past blanks too) replaced by "****", so a password
//   may hold any character but a blank ("=", ",", ";", "(" and "[" included),
//   and one with a blank is hidden whole after a scheme,
// - URL query values under secret names ("?token=x&a=1") replaced by "****",
//   and the others masked as texts of their own; one that holds a secret
//   only when percent-decoded is replaced whole.
// Everything else is kept byte for byte.
std::string MaskSecrets(std::string_view text);

// LogText of MaskSecrets of the text, at a cost that does not grow with the
// text: of a long text only the beginning is masked, with a margin past what
// the line shows; what runs on to the end of that beginning (a URL, a
// "user:pw@" text, a JSON value under a secret key) may be a secret the cut
// went through and is hidden whole.
std::string MaskedLogText(std::string_view text, size_t limit = kLogTextLimit);

}  // namespace ephgate::utils
