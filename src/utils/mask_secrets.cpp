#include "utils/mask_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "utils/escape.h"
#include "utils/log_text.h"
#include "utils/utf8.h"

namespace ephgate::utils {

namespace {

// Index just past the JSON text that starts with the quote at i (the end of
// the input when it is not closed).
size_t stringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether a JSON text (from its opening quote, as stringEnd bounds it) is
// closed: it ends in a quote that no backslash escapes. A text a cut ended
// may end in an escaped quote.
bool closedString(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.back() != '"') return false;
  size_t backslashes = 0;
  for (size_t j = quoted.size() - 1; j > 1 && quoted[j - 1] == '\\'; --j) ++backslashes;
  return backslashes % 2 == 0;
}

size_t blanksEnd(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Whether the "," or "}" at i ends a member whose value has no quotes:
// blanks and then a quote, a "}", a line end or the end of the text follow.
bool endsMember(std::string_view s, size_t i) {
  const size_t next = blanksEnd(s, i + 1);
  return next >= s.size() || s[next] == '"' || s[next] == '}' || s[next] == '\r' || s[next] == '\n';
}

// Index just past a value written without quotes (a URL, a password with
// blanks) that starts at i: it runs to what ends a member: a line end, or a
// "," or "}" that endsMember; others are part of the value ("?a=1,2&token=x",
// "{x}yz"). Where a quote (of the next member, or of a JSON text after the
// value) comes first, the value ends at the last "}" before it ("x} and
// {"a":1}"), or at the quote when there is none. Blanks before the end stay.
size_t unquotedEnd(std::string_view s, size_t i) {
  size_t lastClose = std::string_view::npos;
  size_t j = i;
  for (; j < s.size() && s[j] != '\r' && s[j] != '\n'; ++j) {
    if (s[j] == '"') {
      if (lastClose != std::string_view::npos) j = lastClose;
      break;
    }
    if ((s[j] == ',' || s[j] == '}') && endsMember(s, j)) break;
    if (s[j] == '}') lastClose = j;
  }
  while (j > i && isSpace(s[j - 1])) --j;
  return j;
}

// Index just past the JSON number or literal ("-1.5e3", "true") that starts
// at i; i when none does.
size_t scalarEnd(std::string_view s, size_t i) {
  if (s[i] == '-' || std::isdigit(static_cast<unsigned char>(s[i]))) {
    return std::min(s.find_first_not_of("+-.0123456789eE", i), s.size());
  }
  for (std::string_view literal : {"true", "false", "null"}) {
    if (s.substr(i).starts_with(literal)) return i + literal.size();
  }
  return i;
}

// Where the objects and arrays of a text end: for a "{" or "[" outside the
// text's JSON texts (paired from the text's start, as the masking reads
// them), the index just past the bracket that closes it, and whether that is
// its own kind and all between, outside JSON texts, is JSON (blanks, ",",
// ":", numbers, literals and brackets). A bracket's end depends only on what
// follows it, so the brackets asked about (in the order of the text) are
// read from there, and what lies within one read is noted for those asked
// about later: each byte is read once however the values nest.
class JSONBrackets {
 public:
  explicit JSONBrackets(std::string_view s) : s_(s) {}

  // For the bracket at i: just past what closes it (npos when nothing
  // does), and whether it is JSON to there.
  size_t EndOf(size_t i, bool& json) {
    if (i >= read_) read(i);
    const auto it =
        std::lower_bound(ends_.begin(), ends_.end(), i, [](const Bracket& b, size_t at) { return b.at < at; });
    if (it == ends_.end() || it->at != i) return json = false, std::string_view::npos;
    json = !it->bad;
    return it->end;
  }

 private:
  struct Bracket {
    size_t at, end = std::string_view::npos;
    bool bad = false;
  };

  static bool inJSON(char c) {
    return isSpace(c) || std::string_view(",:0123456789+-.eEtruefalsn").find(c) != std::string_view::npos;
  }

  // From the bracket at from to what closes it, or to the end.
  void read(size_t from) {
    std::vector<size_t> open;  // indices into ends_
    for (size_t j = from; j < s_.size(); ++j) {
      const char c = s_[j];
      if (c == '"') {
        j = stringEnd(s_, j) - 1;
      } else if (c == '{' || c == '[') {
        open.push_back(ends_.size());
        ends_.push_back(Bracket{j});
      } else if (c == '}' || c == ']') {
        Bracket& b = ends_[open.back()];
        open.pop_back();
        b.end = j + 1;
        b.bad = b.bad || (c == '}') != (s_[b.at] == '{');
        if (open.empty()) {
          read_ = j + 1;
          return;
        }
        // What is not JSON within is not JSON in what holds it.
        if (b.bad) ends_[open.back()].bad = true;
      } else if (!inJSON(c)) {
        ends_[open.back()].bad = true;
      }
    }
    read_ = s_.size();
  }

  std::string_view s_;
  size_t read_ = 0;            // brackets before this were read
  std::vector<Bracket> ends_;  // by bracket
};

// Index just past the JSON value that starts at i. A number, a literal, or
// an object or array (one that is JSON to its closing bracket) is one where
// read as a value without quotes it would end sooner, or later by no more
// than the brackets, commas and blanks that close what holds it
// ("{"a":{"pwd":1},"b":2}"); else it is a value without quotes ("[ab]cd",
// "{x}yz", "1}x"), and one whose brackets never close runs to the end of the
// text (it may be an object that a cut ended).
size_t valueEnd(std::string_view s, size_t i, JSONBrackets& brackets) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  size_t json = scalarEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    bool isJSON = false;
    json = brackets.EndOf(i, isJSON);
    if (json == std::string_view::npos) return s.size();
    if (!isJSON) json = i;
  }
  const size_t end = unquotedEnd(s, i);
  if (json > i && (json >= end || s.substr(json, end - json).find_first_not_of("}], \t\r\n") == std::string_view::npos))
    return json;
  return end;
}

std::string maskAll(std::string_view text, bool cut, int depth);
bool hideJSONUserInfos(std::string_view quoted, bool cut, std::string& out);

// How deep texts within texts are looked into: query values of URLs, their
// percent-decoded forms and JSON held in JSON texts, each a level.
constexpr int kMaxNesting = 4;

// The bytes a JSON text stands for (quotes excluded); an escape it does not
// know is kept as it is.
std::string jsonUnescaped(std::string_view quoted) {
  std::string out;
  const size_t end = closedString(quoted) ? quoted.size() - 1 : quoted.size();
  for (size_t j = 1; j < end; ++j) {
    if (quoted[j] != '\\' || j + 1 >= end) {
      out.push_back(quoted[j]);
      continue;
    }
    const char e = quoted[++j];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = 0;
        bool ok = j + 4 < end;
        for (size_t k = 1; ok && k <= 4; ++k) {
          const int d = HexDigitValue(quoted[j + k]);
          ok = d >= 0;
          r = r * 16 + char32_t(d);
        }
        if (!ok) {
          out.append("\\u");
          break;
        }
        j += 4;
        AppendRune(out, r >= 0xD800 && r <= 0xDFFF ? char32_t(0xFFFD) : r);
        break;
      }
      default: out.push_back(e);  // \" \\ \/ and unknown ones
    }
  }
  return out;
}

// A JSON text that holds an escaped quote may hold JSON or a quoted text of
// its own: masked as the text it stands for, and written back escaped when
// that hid something; past the nesting bound it is hidden whole.
void appendJSONText(std::string& out, std::string_view quoted, bool cut, int depth) {
  if (quoted.find("\\\"") == std::string_view::npos) {
    out.append(quoted);
    return;
  }
  // Past the nesting bound it is not looked into, and hidden whole.
  if (depth >= kMaxNesting) {
    out.push_back('"');
    out.append(MaskedText);
    if (closedString(quoted)) out.push_back('"');
    return;
  }
  const std::string inner = jsonUnescaped(quoted);
  const std::string masked = maskAll(inner, cut, depth + 1);
  if (masked == inner) {
    out.append(quoted);
    return;
  }
  out.push_back('"');
  AppendEscapeJsonStrSimple(out, masked);
  if (closedString(quoted)) out.push_back('"');
}

// Whether a member name (a closed JSON text) is a secret key: the name is
// what its text stands for ("\u0070ass" is "pass").
bool isSecretName(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return IsSecretKey(quoted.substr(1, quoted.size() - 2));
  return IsSecretKey(jsonUnescaped(quoted));
}

std::string maskJSON(std::string_view s, bool cut, int depth) {
  std::string out;
  out.reserve(s.size());
  JSONBrackets brackets(s);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      const size_t quote = std::min(s.find('"', i), s.size());
      out.append(s.substr(i, quote - i));
      i = quote;
      continue;
    }
    size_t end = stringEnd(s, i);
    std::string_view quoted = s.substr(i, end - i);
    i = end;
    size_t j = i;
    while (j < s.size() && isSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != ':' || !isSecretName(quoted)) {
      const bool cutHere = cut && end == s.size();
      std::string hidden;
      if (quoted.find("://") != std::string_view::npos && hideJSONUserInfos(quoted, cutHere, hidden)) quoted = hidden;
      appendJSONText(out, quoted, cutHere, depth);
      continue;
    }
    out.append(quoted);
    ++j;
    while (j < s.size() && isSpace(s[j])) ++j;
    out.append(s.substr(i, j - i));
    size_t vend = valueEnd(s, j, brackets);
    if (vend > j) {
      out.push_back('"');
      out.append(MaskedText);
      out.push_back('"');
    }
    i = vend;
  }
  return out;
}

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Where a URL ends in a text: at a blank, a quote, "<" or ">", and at a run
// of backslashes before a double quote (an escaped quote: the URL was in a
// JSON text held in JSON); a backslash elsewhere is part of it
// ("?src=u:pa\ss@h:1"). The last run of backslashes looked at is kept, so
// each is read once however often its bytes are asked about.
class UrlEnds {
 public:
  explicit UrlEnds(std::string_view s) : s_(s) {}

  bool At(size_t k) {
    const char c = s_[k];
    if (c != '\\') return isSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>';
    if (k < runStart_ || k >= runEnd_) {
      runStart_ = k;
      runEnd_ = std::min(s_.find_first_not_of('\\', k), s_.size());
    }
    return runEnd_ < s_.size() && s_[runEnd_] == '"';
  }

 private:
  std::string_view s_;
  size_t runStart_ = 0, runEnd_ = 0;
};

// Index where the URL that goes on at k (in its user-info, its path, query
// or fragment) ends: where UrlEnds says, or before the scheme of the next
// URL when a "://" comes before the query.
size_t urlEnd(std::string_view s, size_t k, UrlEnds& ends) {
  size_t j = k;
  for (; j < s.size() && !ends.At(j) && s[j] != '?' && s[j] != '#'; ++j) {
    if (s[j] == ':' && s.substr(j, 3) == "://") {
      while (j > k && isSchemeChar(s[j - 1])) --j;
      return j;
    }
  }
  while (j < s.size() && !ends.At(j)) ++j;
  return j;
}

// The bytes of %XX escapes; anything else (a bad escape included) as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A query value under a name that is not secret: it may be a URL or a
// "user:pw@host:port" of its own, as it is or percent-encoded, once or more.
// One with a secret in a decoded form is hidden whole. Past the nesting bound
// a value that may hold a URL or user-info is hidden whole.
std::string maskQueryValue(std::string_view v, bool cut, int depth) {
  if (v.empty()) return std::string();
  if (depth >= kMaxNesting) {
    return v.find_first_of("@%:=\"") == std::string_view::npos ? std::string(v) : std::string(MaskedText);
  }
  if (v.find('%') != std::string_view::npos) {
    const std::string decoded = percentDecoded(v);
    if (decoded != v && maskQueryValue(decoded, cut, depth + 1) != decoded) return std::string(MaskedText);
  }
  return maskAll(v, cut, depth + 1);
}

std::string maskUserInfo(std::string_view s, bool cut, bool& acrossBlanks, size_t* firstURLUserInfo = nullptr);

// With cut set, s is the beginning of a longer text: a user-info that runs
// to the end of s may go on past it and is hidden whole.
std::string maskURLs(std::string_view s, bool cut, int depth) {
  std::string out;
  out.reserve(s.size());
  UrlEnds urlEnds(s);
  const auto endsUrl = [&](size_t k) { return urlEnds.At(k); };
  const size_t lastAt = s.rfind('@');
  size_t i = 0;
  while (i < s.size()) {
    size_t mark = s.find("://", i);
    if (mark == std::string_view::npos) break;
    // Where the value that holds this URL begins, after what was read.
    size_t value = mark;
    while (value > i && !isSpace(s[value - 1]) && s[value - 1] != '"') --value;
    out.append(s.substr(i, mark + 3 - i));
    i = mark + 3;
    if (mark == 0 || !isSchemeChar(s[mark - 1])) continue;
    // Blanks right after the "://" stay, and the user-info after them is
    // read as the URL's.
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) out.push_back(s[i++]);
    // The user-info runs to the last "@" before the query or fragment: a
    // password may hold "/", ":" and "@" unencoded, and readers of such texts
    // split there. A "://" (which no password holds) begins the next URL:
    // this one ends before its scheme.
    size_t uend = i;
    bool nextURL = false;
    const auto userInfoEnd = [&] {
      uend = i;
      nextURL = false;
      while (uend < s.size() && !endsUrl(uend) && s[uend] != '?' && s[uend] != '#') {
        if (s[uend] == ':' && s.substr(uend, 3) == "://") {
          nextURL = true;
          while (uend > i && isSchemeChar(s[uend - 1])) --uend;
          break;
        }
        ++uend;
      }
    };
    userInfoEnd();
    // A user-info may go on past a blank or a quote ("u:pa ss@h:1"): where
    // it does as maskUserInfo reads it, it is hidden to there, and the URL
    // goes on from its "@" as one without blanks.
    bool hidden = false;
    if (!nextURL && uend < s.size() && endsUrl(uend) && lastAt != std::string_view::npos && lastAt > uend) {
      bool unused = false;
      size_t at = std::string_view::npos;
      maskUserInfo(s.substr(value), cut, unused, &at);
      if (at != std::string_view::npos && value + at >= uend) {
        out.append(MaskedText);
        hidden = true;
        i = value + at;
        userInfoEnd();
      }
    }
    if (cut && uend == s.size()) {
      if (i < s.size() && !hidden) out.append(MaskedText);
      return out;
    }
    size_t at = s.substr(i, uend - i).rfind('@');
    if (at != std::string_view::npos) {
      if (!hidden) out.append(MaskedText);
      i += at;
    }
    out.append(s.substr(i, uend - i));
    i = uend;
    if (nextURL) continue;
    // The query, then the fragment, read alike ("#access_token=x&state=1"):
    // name=value pairs until the URL ends.
    while (i < s.size() && (s[i] == '?' || s[i] == '#')) {
      const bool fragment = s[i] == '#';
      const auto endsPairs = [&](size_t k) { return endsUrl(k) || (!fragment && s[k] == '#'); };
      out.push_back(s[i++]);
      while (i < s.size() && !endsPairs(i)) {
        size_t pend = i;
        while (pend < s.size() && !endsPairs(pend) && s[pend] != '&') ++pend;
        std::string_view pair = s.substr(i, pend - i);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
          out.append(pair);
        } else {
          out.append(pair.substr(0, eq + 1));
          if (IsSecretKey(pair.substr(0, eq))) {
            out.append(MaskedText);
          } else {
            out.append(maskQueryValue(pair.substr(eq + 1), cut && pend == s.size(), depth));
          }
        }
        i = pend;
        if (i < s.size() && s[i] == '&') out.push_back(s[i++]);
      }
      if (fragment) break;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

bool isHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

// The longest address in brackets, brackets included: an IPv6 address
// (at most 45 characters) with a zone.
constexpr size_t kMaxAddressLiteral = 64;
// What an address in brackets is made of: hexadecimal digits, ":", "." and
// a zone ("%eth0", "%25eth0").
constexpr std::string_view kAddressChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:.%-_";

// Whether "host:port" (a name or an address in brackets, then 1 to 5 digits)
// starts at i and is not followed by more of a host or a port. With cut set
// (s is the beginning of a longer text), one the end of s may have cut short
// counts as one.
bool hostPortAt(std::string_view s, size_t i, bool cut) {
  size_t j = i;
  if (j < s.size() && s[j] == '[') {
    const std::string_view literal = s.substr(j + 1, kMaxAddressLiteral);
    const size_t close = literal.find_first_not_of(kAddressChars);
    if (close == std::string_view::npos) return cut && literal.size() < kMaxAddressLiteral;
    if (literal[close] != ']') return false;
    j += close + 2;
  } else {
    while (j < s.size() && isHostChar(s[j])) ++j;
    if (j == i) return cut && j >= s.size();
  }
  if (j >= s.size()) return cut;
  if (s[j] != ':') return false;
  size_t k = ++j;
  while (k < s.size() && k - j < 6 && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
  if (k >= s.size() && cut) return true;
  return k > j && k - j <= 5 && (k >= s.size() || !isHostChar(s[k]));
}

// In a JSON text a URL's password without blanks may hold anything ("?",
// "#", "<", an escaped quote): the user-info after the "://" (and blanks) of
// a URL whose user name a ":" follows runs to the last "@" that a host and
// port follow, before a blank, an escaped line end, the next URL or the
// text's end. It is hidden here, before the URLs are read as ones outside
// JSON, where a "?" or "#" ends a user-info. With cut set (the text is not
// closed and the cut ended it), one that runs to the end is hidden whole.
// The text with them hidden is put in out when there were any.
bool hideJSONUserInfos(std::string_view quoted, bool cut, std::string& out) {
  constexpr size_t npos = std::string_view::npos;
  const std::string_view text = quoted.substr(0, closedString(quoted) ? quoted.size() - 1 : quoted.size());
  size_t copied = 0;  // quoted before this is in out
  // text[0] is the opening quote, so every "://" found has a byte before it.
  for (size_t mark = text.find("://", 1); mark != npos; mark = text.find("://", mark)) {
    const bool scheme = isSchemeChar(text[mark - 1]);
    mark += 3;
    if (!scheme) continue;
    const size_t user = blanksEnd(text, mark);
    size_t colon = user;
    while (colon < text.size() && isHostChar(text[colon])) ++colon;
    if (colon == user || colon >= text.size() || text[colon] != ':') continue;
    size_t at = npos, k = colon + 1;
    size_t query = npos, fragment = npos;  // the first "?" or "#", the first "#"
    for (; k < text.size() && !isSpace(text[k]); ++k) {
      if (text[k] == '\\') {
        if (k + 1 < text.size() && (text[k + 1] == 'n' || text[k + 1] == 'r' || text[k + 1] == 't')) break;
        ++k;
      } else if (text[k] == '@') {
        if (hostPortAt(text, k + 1, cut)) at = k;
      } else if (text[k] == '?' || text[k] == '#') {
        query = std::min(query, k);
        if (text[k] == '#') fragment = std::min(fragment, k);
      } else if (text.substr(k, 3) == "://") {
        break;
      }
    }
    if (cut && k >= text.size()) at = text.size();
    mark = k;
    if (at == npos) continue;
    out.append(quoted.substr(copied, user - copied));
    out.append(MaskedText);
    copied = at;
    if (query > at) continue;
    // The "@" lies past where a query or fragment may have begun: pairs
    // after it ("&" before a "?" that begins one anew) may be its, and are
    // hidden whole, to the fragment or the URL's end (URLs in their values
    // too).
    size_t pairsEnd = at;
    while (pairsEnd < text.size() && !isSpace(text[pairsEnd]) && (fragment < at || text[pairsEnd] != '#') &&
           !(text[pairsEnd] == '\\' && pairsEnd + 1 < text.size() &&
             std::string_view("nrt\"").find(text[pairsEnd + 1]) != npos)) {
      pairsEnd += text[pairsEnd] == '\\' ? 2 : 1;
    }
    pairsEnd = std::min(pairsEnd, text.size());
    const std::string_view rest = text.substr(at, pairsEnd - at);
    const size_t pairs = rest.find('&');
    if (pairs == npos || rest.find('?') < pairs) continue;
    out.append(text.substr(at, pairs + 1));
    out.append(MaskedText);
    copied = mark = pairsEnd;
  }
  if (copied == 0) return false;
  out.append(quoted.substr(std::min(copied, quoted.size())));
  return true;
}

// Whether a is a host, or a host, ":" and a port of 1 to 5 digits, after a
// hidden user-info ("****@") if there is one; only a URL without a user-info
// has no host.
bool isAuthority(std::string_view a) {
  if (a.starts_with(MaskedText) && a.substr(MaskedText.size()).starts_with('@')) {
    a.remove_prefix(MaskedText.size() + 1);
    if (a.empty()) return false;
  }
  size_t j = 0;
  if (!a.empty() && a[0] == '[') {
    j = a.find_first_not_of(kAddressChars, 1);
    if (j == std::string_view::npos || a[j] != ']') return false;
    ++j;
  } else {
    while (j < a.size() && isHostChar(a[j])) ++j;
  }
  if (j == a.size()) return true;
  // "name:" without a port is the beginning of a user-info ("u:/pa ss").
  if (a[j] != ':' || a.size() - j - 1 > 5 || a.size() - j - 1 == 0) return false;
  return std::all_of(a.begin() + j + 1, a.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string_view trimmedFront(std::string_view a) {
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
  return a;
}

// Whether a is "name:port": a URL's authority, or the beginning of a
// user-info whose password begins with digits and a "/" ("bob:1234/pa ss").
bool isNameAndPort(std::string_view a) {
  const size_t colon = a.find(':');
  return colon != std::string_view::npos && colon > 0 && a[0] != '[' && a.find('@') == std::string_view::npos &&
         isAuthority(a);
}

// How many blank-free words of a password without a scheme may lie between
// the one that holds the user's ":" and the one before the "@": a password
// of up to two blanks.
constexpr int kMaxPasswordWords = 1;

// The user-info of "user:pw@host:port": everything before an "@" that a
// host:port follows, back to where its value began, since a password may
// hold any character but a blank ("/", ":", "@", "=", ",", ";", "(" and
// "[" included). A value begins after a blank or an unescaped double quote
// (a JSON text), after "://" (the user-info of a URL with a scheme, which
// may go on past blanks until its authority ends at a "?", a "#" or a "/"
// after a host or host:port), and in the query or fragment of a URL after
// "&" and "=". Where the word before the "@" holds no ":", the value begins
// at an earlier word of the same value that holds "user:" (with up to
// kMaxPasswordWords words between), or whose "name:port/" after a scheme may
// have been "user:": a password with blanks. One pass; the starts are noted
// on the way. What a pass before hid (by maskURLs too) stays as it is. With
// cut set (s is the beginning of a longer text), the value that
// runs to the end of s is hidden whole, since it may be a user-info whose
// "@" lies past the end. A user-info hidden from just past a scheme leaves
// the rest of its URL as it is, for maskURLs to read; acrossBlanks is set
// when there was one. With firstURLUserInfo set, nothing is masked: s is
// read only as far as its first URL's user-info may go, and the index of the
// "@" that ends it (if any) is put there, for maskURLs to hide one that goes
// on past a blank or a quote.
std::string maskUserInfo(std::string_view s, bool cut, bool& acrossBlanks, size_t* firstURLUserInfo) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  if (!firstURLUserInfo) out.reserve(s.size());
  size_t i = 0;            // s before i is in out
  size_t token = 0;        // where the current value began
  size_t word = 0;         // where the current blank-free text began
  size_t scheme = npos;    // just past the last "://" of this text
  bool open = false;       // the user-info after scheme may still go on, past blanks too
  bool slashSeen = false;  // a "/" came after scheme
  // Just past the "://" of the current word, where a "/" after "name:port"
  // ended the authority: that may have been "user:" and the beginning of a
  // password ("bob:1234/pa ss@host:port"), so the word counts as one that
  // holds "user:", from there.
  size_t nameAndPort = npos;
  bool query = false;    // in the query or fragment of a URL of this text
  bool escaped = false;  // the byte before is an unescaped backslash
  size_t masked = npos;  // where the last "****" put in ends
  UrlEnds urlEnds(s);
  // Whether the value that begins at start holds the last scheme (blanks
  // right after a "://" are of its URL).
  const auto schemeIn = [&](size_t start) {
    return scheme != npos && (scheme > start || trimmedFront(s.substr(scheme, start - scheme)).empty());
  };
  // The current word holds a ":" followed by more of it, before any "@" and
  // "://", and no user-info ends in it; colonWord is the start of the last
  // earlier such word of this value, wordsAfter the number of words since.
  bool userColon = false, wordOut = false, userInfoEnd = false;
  size_t colonWord = npos;
  bool colonAfterScheme = false;  // colonWord is a "name:port/" just past a scheme
  size_t firstScheme = npos;      // just past the first "://"
  int wordsAfter = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    const bool afterBackslash = escaped;
    escaped = c == '\\' && !afterBackslash;
    if (k > word && s[k - 1] == ':' && !isSpace(c) && !wordOut) userColon = true;
    if (c == '@') {
      wordOut = true;
      if (!hostPortAt(s, k + 1, cut)) continue;
      const bool wasOpen = open;
      size_t start = open ? scheme : token;
      open = false;
      // What a pass before hid (the value or the word before the "@") stays
      // as it is: it is not a password's last word.
      if (s.substr(start, k - start) == MaskedText || s.substr(token, k - token) == MaskedText) continue;
      // Hidden from just past a scheme: the rest is its URL's.
      bool inURL = wasOpen;
      if (!wasOpen && !query && !userColon && colonWord != npos && colonWord >= i && token == word) {
        start = colonWord;
        inURL = colonAfterScheme;
      }
      // A value that holds a scheme before the "@": no password holds "://",
      // so the user-info is that URL's (its "/" or "'" had seemed to end
      // it), and the rest is its URL's too.
      if (schemeIn(start)) {
        start = scheme;
        inURL = true;
      }
      start = std::max(start, i);
      std::string_view user = s.substr(start, k - start);
      if (user.empty() || user == MaskedText) continue;
      // A later "@" of the same user-info widens the part hidden before it.
      if (start != i || masked != i) {
        out.append(s.substr(i, start - i));
        out.append(MaskedText);
      }
      i = masked = k;
      userInfoEnd = true;
      if (inURL) {
        // The rest of the URL is passed over here (maskURLs reads it), and
        // a value begins after it.
        acrossBlanks = true;
        if (firstURLUserInfo) {
          *firstURLUserInfo = k;
          break;
        }
        k = urlEnd(s, k + 1, urlEnds) - 1;
        token = word = k + 1;
        masked = colonWord = nameAndPort = npos;
        userColon = wordOut = query = escaped = false;
      }
    } else if (c == '\r' || c == '\n' || (c == '"' && !afterBackslash)) {
      if (firstURLUserInfo && firstScheme != npos) break;
      token = word = k + 1;
      scheme = colonWord = nameAndPort = npos;
      open = query = userColon = wordOut = userInfoEnd = false;
    } else if (isSpace(c)) {
      if (k > word) {
        if (nameAndPort != npos && !userInfoEnd) {
          colonWord = nameAndPort;
          colonAfterScheme = true;
          wordsAfter = 0;
        } else if (userColon && !userInfoEnd) {
          colonWord = word;
          colonAfterScheme = false;
          wordsAfter = 0;
        } else if (colonWord != npos && ++wordsAfter > kMaxPasswordWords) {
          colonWord = npos;
        }
      }
      token = word = k + 1;
      nameAndPort = npos;
      userColon = wordOut = userInfoEnd = query = false;
      if (!open) scheme = npos;
      // Nothing after this can end the first URL's user-info.
      if (firstURLUserInfo && firstScheme != npos && scheme == npos && !(colonAfterScheme && colonWord != npos)) break;
    } else if (c == ':' && k > token && isSchemeChar(s[k - 1]) && s.substr(k, 3) == "://") {
      if (firstURLUserInfo && firstScheme != npos) break;
      scheme = firstScheme = k + 3;
      nameAndPort = npos;
      open = true;
      slashSeen = false;
      wordOut = true;
      userColon = false;
      k += 2;
    } else if (c == '/') {
      // The first "/" after a host or host:port ends the authority; after
      // anything else it is part of a password.
      // (Blanks right after the "://" are not of the authority.)
      const std::string_view authority = open && !slashSeen ? trimmedFront(s.substr(scheme, k - scheme)) : "";
      if (open && !slashSeen && isAuthority(authority)) {
        open = false;
        if (isNameAndPort(authority)) nameAndPort = scheme;
      }
      slashSeen = true;
    } else if (c == '?' || c == '#') {
      // The query of the URL this value holds (its word, or the one after
      // blanks right after its "://").
      query = query || schemeIn(token);
      open = false;
      nameAndPort = npos;
    } else if (query && (c == '&' || c == '=')) {
      token = k + 1;
    }
  }
  if (firstURLUserInfo) return out;
  if (cut) {
    size_t start = open ? scheme : token;
    if (!open && !query && !userColon && colonWord != npos && colonWord >= i && token == word) start = colonWord;
    if (start < s.size()) {
      // Within the last value, out holds nothing of s but the hidden parts.
      if (start >= i) {
        out.append(s.substr(i, start - i));
        out.append(MaskedText);
      }
      return out;
    }
  }
  out.append(s.substr(i));
  return out;
}

std::string maskAll(std::string_view text, bool cut, int depth) {
  // Most texts hold no quote, URL or "@": each step is left out where its
  // text has nothing it looks for.
  std::string s(text);
  if (s.find('"') != std::string::npos) s = maskJSON(s, cut, depth);
  if (s.find("://") != std::string::npos) s = maskURLs(s, cut, depth);
  if (cut || s.find('@') != std::string::npos) {
    bool acrossBlanks = false;
    s = maskUserInfo(s, cut, acrossBlanks);
    // A URL whose user-info maskURLs did not see end (maskUserInfo reads a
    // text that maskURLs changed) reads, once it is hidden, as one without
    // blanks: its user-info runs to its last "@", and its query and fragment
    // are looked into.
    if (acrossBlanks) s = maskURLs(s, cut, depth);
  }
  return s;
}

}  // namespace

bool IsSecretKey(std::string_view name) {
  static constexpr std::array<std::string_view, 6> parts = {"pass", "pwd", "secret", "token", "auth", "credential"};
  std::string n = AsciiLower(name);
  for (auto p : parts) {
    if (n.find(p) != std::string::npos) return true;
  }
  return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;
}

std::string MaskSecrets(std::string_view text) { return maskAll(text, false, 0); }

namespace {

enum class Shown { logLine, asIs };

// The first `limit` bytes of the masked text, at a cost that does not grow
// with the text: of a long one only limit bytes and a margin are masked, so
// that the texts that begin before the cut end where they do in the whole
// text and are hidden alike, whatever form shows them.
std::string maskedBeginning(std::string_view text, size_t limit, Shown shown) {
  constexpr size_t kMargin = 4096;
  const bool whole = text.size() <= kMargin || text.size() - kMargin <= limit;
  std::string masked = whole ? MaskSecrets(text) : maskAll(text.substr(0, limit + kMargin), true, 0);
  if (shown == Shown::logLine) return whole ? LogText(masked, limit) : LogText(masked, limit, text.size());
  if (text.size() <= limit) return masked;
  if (masked.size() > limit) masked.resize(limit);
  return masked + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string MaskedLogText(std::string_view text, size_t limit) { return maskedBeginning(text, limit, Shown::logLine); }

std::string MaskedExcerpt(std::string_view text, size_t limit) { return maskedBeginning(text, limit, Shown::asIs); }

}  // namespace ephgate::utils
