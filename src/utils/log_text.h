#pragma once
// Peer-given text made safe for a log line: whatever a peer sends (paths, header
// values, names, frame excerpts, answers) must neither start a line of its own in
// the log nor decide how long the line gets.
#include <cstddef>
#include <string>
#include <string_view>

namespace ephgate::utils {

// The default bound of a logged peer text, in bytes of the original text.
inline constexpr size_t kLogTextLimit = 256;

// The text with every byte that could forge or garble a line escaped: backslash as
// \\, CR, LF and TAB as \r \n \t, other control bytes, DEL and bytes of invalid
// UTF-8 as \xHH; valid UTF-8 characters stay as they are. A text longer than
// limit bytes is cut at a character boundary within the first limit bytes and
// followed by "...(N bytes)" with its whole length.
std::string LogText(std::string_view text, size_t limit = kLogTextLimit);
// The same for the beginning of a text of whole bytes (whole >= head.size()):
// "...(whole bytes)" follows whenever anything of that text is left out.
std::string LogText(std::string_view head, size_t limit, size_t whole);

}  // namespace ephgate::utils
