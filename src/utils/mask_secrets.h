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

// The text with every secret in it replaced by "****". The shapes below are
// what is hidden, and each row says what a secret may hold there. Parts:
//   P  the secret: one or more characters of U+0021 to U+007E or of more
//      than one byte, and blanks (U+0020) where its row says, never first,
//      last or two together; no "://" (nor "//" right after a user's ":",
//      which makes one);
//   K  a secret key (IsSecretKey; a member name as its JSON text stands for
//      it, "\u0070ass" too), U a user name (letters, digits, ".", "-",
//      "_"), D one to five digits;
//   H  a host and port: a name of letters, digits, ".", "-" and "_", or an
//      address in brackets ("[::1]", "[fe80::1%25eth0]"), then ":" and D;
//   T  what may follow H: nothing, or one of "/", "@", ")", ",", ";", "]"
//      and then anything without a blank, a quote, "<", ">", "?" and "#"
//      ("/MP", "@", "/MP@c.example:2101");
//   S  a scheme ("ntrip", "http+ws"), "://" and blanks or tabs, or none;
//   Q  a URL's query, fragment, both or neither: "?", "#" and "name=value"
//      pairs apart by "&"; A a host, a host and port, or H, and a path.
//
//   shape            P holds                           and then
//   "K": "P"         anything, written as a JSON text  also a number, literal,
//                                                      object or array
//   "K": P           blanks; no double quote, "}", or  a "}", "," or line end
//                    "," that blanks and a quote, a    (the member ends); a
//                    "}", a line end or the end follow number, literal, object
//                                                      or array first is one
//                                                      only where it ends
//                                                      right before that, or
//                                                      before "}", "]", ","
//                                                      and blanks only
//   S U:P@H T Q      no blank, double quote, "<", ">", the user-info runs to
//                    "?", "#"                          the last "@" before Q
//   S U:P@H T Q      one or more blanks; no double     P does not begin with
//                    quote, "?", "#", "@"              D and "/"
//   S U:D/P@H T Q    one or two blanks, no ":" after   ("name:port/path" may
//                    the first; no double quote, "?",  have been user-info)
//                    "#", "@"
//   U:P@H T          no blank, double quote            a "(" or "[" before U
//                                                      is hidden with it
//   U:P@H T          one or two blanks, no ":" after
//                    the first; no double quote, "@"
//   S A?K=P, S A#K=P no blank, quote, "<", ">", "&",   a pair under a secret
//                    "#"                               name in Q
//   S A?name=V       V: U:P@H or S U:P@H, then a path; or V is any of these
//                    no blank, quote, "<", ">", "&",   rows percent-encoded,
//                    "#" (and in S U:P@H no "?")       once or more
//   "..."            as its row, in a JSON text (rows  backslashes and
//                    with S, and U:P@H T, whose P      quotes escaped; the
//                    without blanks may hold anything) user-info runs to the
//                                                      last "@" H follows
//                                                      before a blank or the
//                                                      next URL
//   "\"K\":\"P\""    "K": "P" in JSON held in JSON     to four levels of
//                    texts                             texts within texts
//
// In a text made of these shapes and of texts without a secret (words,
// numbers, URLs without user-info, JSON under other keys, quotes paired), each
// apart from the next by a blank, ", ", " and " or a line end, no character of
// a P shows, and masking the masked text again (or the masked form of any
// beginning of the text) changes nothing. Text next to a secret that may be a
// part of it is hidden with it ("http://h:80/x and bob@h:1" from the "h:80/",
// which may have been "user:" and a password). What the rows leave out is not
// sure to be hidden: after a scheme a password with more than two blanks after
// "name:port/", without one a password with more than two blanks or with ":"
// after one, a quote where a quote ends the value. Texts within texts (query
// values, their percent-decoded forms, JSON held in JSON texts) are looked
// into four levels deep, and deeper ones that may hold a secret are hidden
// whole: a query value with "@", "%", ":", "=" or a quote, a JSON text with an
// escaped quote. So the cost stays linear in the text's length. The rest is
// kept byte for byte.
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
