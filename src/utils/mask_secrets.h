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
//   key replaced by "****" (as a JSON text, so the JSON stays valid); a value
//   written without quotes (a URL, a password with blanks) runs to the "}",
//   the line end or the quote that ends the member, or to a "," that a
//   quote, a "}", a line end or the end of the text follows: a "," before
//   anything else is part of the value, and so is all else on its line
//   before such an end,
// - JSON texts that hold escaped quotes masked as the text they stand for
//   (JSON held in JSON), and written back escaped where that hid something,
// - the user-info of every URL ("scheme://user:pw@host", from past any
//   blanks right after the "://" up to the last "@" before the query, the
//   fragment or the next URL's scheme, so a password may hold "/", ":" and
//   "@") replaced by "****"; a URL ends at a blank, a quote, "<", ">" or an
//   escaped quote, and a backslash before anything else is part of it,
// - wherever an "@" is followed by host:port, everything before it back to
//   the start of its value (the JSON text, the blank-free text, or what
//   follows a URL's "://", past blanks and "/" too until a "?", a "#" or a
//   "/" after a host or host:port) replaced by "****", so a password may hold
//   any character but a blank and "://" ("=", ",", ";", "(", "[" and "\"
//   included), and one with blanks but no "@" is hidden whole after a
//   scheme; without a scheme, where the blank-free text before the "@" holds
//   no ":", the value begins up to two blanks back at a text that holds
//   "user:" (a password with blanks: "bob:Pa ss@host:2101"), and so it does
//   after a scheme whose "name:port/" may have been "user:" and the
//   beginning of a password ("ntrip://bob:1234/pa ss@host:2101"),
// - URL query and fragment values under secret names ("?token=x&a=1",
//   "#access_token=x") replaced by "****", and the others masked as texts of
//   their own; one that holds a secret only when percent-decoded, once or
//   more, is replaced whole.
// So a password may hold every printable character but these, by where it
// stands: in a URL's user-info "?" and "#", and "@" where it holds a blank;
// outside a JSON text an unescaped double quote (one begins there) and
// "://"; with blanks but no scheme, or after a scheme when it begins with
// digits and "/", more than two blanks, a ":" after the first and an "@"; in
// a query or fragment value a blank and what ends the pair ("&", in a query
// "#") or the URL; in a value without quotes (and what follows it on its
// line) a quote and a "}".
// Texts within texts (query values, their decoded forms, JSON in JSON) are
// looked into four levels deep; a query value deeper than that which may
// hold a URL or user-info (it has "@", "%", ":", "=" or a quote) is replaced
// whole. So the cost stays linear in the text's length. Everything else is
// kept byte for byte, and masking a masked text changes nothing.
std::string MaskSecrets(std::string_view text);

// LogText of MaskSecrets of the text, at a cost that does not grow with the
// text: of a long text only the beginning is masked, with a margin past what
// the line shows; what runs on to the end of that beginning (a URL, a
// "user:pw@" text, a JSON value under a secret key) may be a secret the cut
// went through and is hidden whole.
std::string MaskedLogText(std::string_view text, size_t limit = kLogTextLimit);

// MaskSecrets of a text shown as it is where it may be long (a peer's answer
// on a status page), at a cost that does not grow with the text: of a text
// longer than limit bytes the first limit bytes of its masked form are
// shown, masked with the margin of MaskedLogText (a secret across the cut is
// hidden as there), followed by "...(N bytes)" with the whole text's length.
std::string MaskedExcerpt(std::string_view text, size_t limit);

}  // namespace ephgate::utils
