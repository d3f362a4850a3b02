// log.xml and the record formatter on any text. The first byte picks which.
// log.xml: the parse never crashes, and a text it takes gives filters whose
// fields are the document's own texts (no byte made up): an attribute is one
// piece of the text, and an element's text is its text and CDATA pieces
// joined in document order (the reader's contract: character data, nested
// elements skipped), so it is made of pieces of the text, in order, at most
// one more than the markup between them ("<"). The formatter: the rest is
// split at 0xFF into a line pattern, a message, a type tag and a source;
// rendering never crashes, both forms give the same bytes, a pattern without
// "%" renders as itself and "%M" as the message alone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "check.h"
#include "logging/log_record.h"
#include "logging/log_xml_config.h"

using namespace ephgate;
using namespace ephgate::logging;

namespace {

// Whether the bytes of f stand in t in the same order (pieces of t joined).
bool isSubsequence(std::string_view f, std::string_view t) {
  size_t at = 0;
  for (char c : f) {
    at = t.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// The fewest pieces of t (any of its substrings) that f is made of, longest
// first: taking the longest piece each time needs the fewest, as every part
// of a piece is a piece too.
size_t fewestPieces(std::string_view f, std::string_view t) {
  size_t n = 0;
  for (size_t i = 0; i < f.size(); ++n) {
    size_t lo = 1, hi = f.size() - i;  // f[i, i + lo) is a piece (a byte of f is in t)
    while (lo < hi) {
      const size_t mid = lo + (hi - lo + 1) / 2;
      if (t.find(f.substr(i, mid)) != std::string_view::npos) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    i += lo;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] & 1) {
    auto [conf, err] = parseXmlLoggerConfig(text);
    if (err) {
      FUZZ_CHECK(conf.Filter.empty(), "filters of a text that does not parse");
      return 0;
    }
    // Line ends read as line feeds (in attributes, with tabs, as blanks),
    // entities and character references decoded, other encodings than UTF-8
    // converted: of an ASCII text without "&" (and without NUL bytes, which
    // may make it read as UTF-16 or UTF-32), the fields are pieces of the
    // text, blanks aside.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && (unsigned char)c < 0x80; });
    auto blanks = [](std::string_view t) {
      std::string out;
      for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
        out += (t[i] == '\r' || t[i] == '\n' || t[i] == '\t') ? ' ' : t[i];
      }
      return out;
    };
    const std::string plain = blanks(text);
    const size_t markups = size_t(std::count(plain.begin(), plain.end(), '<'));
    auto check = [&](const std::string& field, bool joined) {
      const std::string f = blanks(field);
      if (!joined) {
        FUZZ_CHECK(plain.find(f) != std::string::npos, "an attribute not in the text: %s", field.c_str());
        return;
      }
      FUZZ_CHECK(isSubsequence(f, plain), "an element's text not in the text, in order: %s", field.c_str());
      FUZZ_CHECK(fewestPieces(f, plain) <= markups + 1, "an element's text of more pieces than the text has: %s",
                 field.c_str());
    };
    if (ascii && text.find('&') == std::string_view::npos) {
      for (const auto& f : conf.Filter) {
        check(f.Enabled, false);
        for (const std::string* s : {&f.Tag, &f.Level, &f.LevelOp, &f.Type}) check(*s, true);
        for (const auto& p : f.Property) {
          check(p.Name, false);
          check(p.Value, true);
        }
      }
    }
    return 0;
  }

  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t cut = text.find('\xff', from);
    parts.push_back(text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos || parts.size() == 4) break;
    from = cut + 1;
  }
  parts.resize(4);
  LogRecord rec;
  rec.Level = LogLevel(int8_t(data[0]) >> 1);
  rec.Created = Time::Unix(1709640000 + (data[0] << 20), int64_t(data[0]) * 3906250).ToLocal();
  rec.Msg = parts[1];
  rec.Typestr = parts[2];
  rec.Source = parts[3];
  const Bytes line = FormatLogRecord(parts[0], &rec);
  std::string appended = "x";
  AppendLogRecord(appended, parts[0], &rec);
  FUZZ_CHECK(appended.substr(1) == std::string_view(reinterpret_cast<const char*>(line.data()), line.size()),
             "the two forms differ");
  if (parts[0].find('%') == std::string_view::npos) {
    FUZZ_CHECK(appended.substr(1) == parts[0], "a pattern without verbs changed");
  }
  const Bytes msg = FormatLogRecord("%M", &rec);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()) == rec.Msg,
             "%%M is not the message");
  return 0;
}
