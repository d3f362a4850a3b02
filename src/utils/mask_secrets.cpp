#include "utils/mask_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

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

// The key name between the quotes, simple escapes taken out.
std::string keyName(std::string_view quoted) {
  std::string out;
  for (size_t j = 1; j + 1 < quoted.size(); ++j) {
    if (quoted[j] == '\\' && j + 2 < quoted.size()) ++j;
    out.push_back(quoted[j]);
  }
  return out;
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

// Index just past the JSON value that starts at i.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      char c = s[j];
      if (c == '"') {
        j = stringEnd(s, j) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return s.size();
  }
  // Not a JSON text, object or array: a number or literal, or a text written
  // without quotes (a URL, a password with blanks), which runs to what ends a
  // member: a "}", a line end, a quote (of the next member, or of a JSON
  // text after the value), or a "," that a quote, a "}", a line end or the
  // end of the text follows; a "," before anything else is part of the value
  // ("?a=1,2&token=x"). Blanks before the end stay.
  size_t j = i;
  while (j < s.size() && s[j] != '}' && s[j] != '"' && s[j] != '\r' && s[j] != '\n') {
    if (s[j] != ',') {
      ++j;
      continue;
    }
    size_t next = j + 1;
    while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
    if (next >= s.size() || s[next] == '"' || s[next] == '}' || s[next] == '\r' || s[next] == '\n') break;
    j = next;
  }
  while (j > i && isSpace(s[j - 1])) --j;
  return j;
}

std::string maskAll(std::string_view text, bool cut, int depth);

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
// that hid something.
void appendJSONText(std::string& out, std::string_view quoted, bool cut, int depth) {
  if (depth >= kMaxNesting || quoted.find("\\\"") == std::string_view::npos) {
    out.append(quoted);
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

std::string maskJSON(std::string_view s, bool cut, int depth) {
  std::string out;
  out.reserve(s.size());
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
    if (j >= s.size() || s[j] != ':' || !IsSecretKey(keyName(quoted))) {
      appendJSONText(out, quoted, cut && end == s.size(), depth);
      continue;
    }
    out.append(quoted);
    ++j;
    while (j < s.size() && isSpace(s[j])) ++j;
    out.append(s.substr(i, j - i));
    size_t vend = valueEnd(s, j);
    if (vend > j) {
      out.push_back('"');
      out.append(MaskedText);
      out.push_back('"');
    }
    i = vend;
  }
  return out;
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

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

// With cut set, s is the beginning of a longer text: a user-info that runs
// to the end of s may go on past it and is hidden whole.
std::string maskURLs(std::string_view s, bool cut, int depth) {
  std::string out;
  out.reserve(s.size());
  UrlEnds urlEnds(s);
  const auto endsUrl = [&](size_t k) { return urlEnds.At(k); };
  size_t i = 0;
  while (i < s.size()) {
    size_t mark = s.find("://", i);
    if (mark == std::string_view::npos) break;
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
    while (uend < s.size() && !endsUrl(uend) && s[uend] != '?' && s[uend] != '#') {
      if (s[uend] == ':' && s.substr(uend, 3) == "://") {
        nextURL = true;
        while (uend > i && isSchemeChar(s[uend - 1])) --uend;
        break;
      }
      ++uend;
    }
    if (cut && uend == s.size()) {
      if (i < s.size()) out.append(MaskedText);
      return out;
    }
    size_t at = s.substr(i, uend - i).rfind('@');
    if (at != std::string_view::npos) {
      out.append(MaskedText);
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

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// The longest address in brackets, brackets included: an IPv6 address
// (at most 45 characters) with a zone.
constexpr size_t kMaxAddressLiteral = 64;
// What an address in brackets is made of: hexadecimal digits, ":", "." and
// a zone ("%eth0", "%25eth0").
constexpr std::string_view kAddressChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:.%-_";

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

// Whether a is a host, or a host and ":port", after a hidden user-info
// ("****@") if there is one; only a URL without a user-info has no host.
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
  if (a[j] != ':' || a.size() - j - 1 > 5) return false;
  return std::all_of(a.begin() + j + 1, a.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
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
// "@" lies past the end.
std::string maskUserInfo(std::string_view s, bool cut) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;          // s before i is in out
  size_t token = 0;      // where the current value began
  size_t word = 0;       // where the current blank-free text began
  size_t scheme = npos;  // just past the last "://" of this text
  bool open = false;     // the user-info after scheme may still go on, past blanks too
  bool slashSeen = false;  // a "/" came after scheme
  // Just past the "://" of the current word, where a "/" after "name:port"
  // ended the authority: that may have been "user:" and the beginning of a
  // password ("bob:1234/pa ss@host:port"), so the word counts as one that
  // holds "user:", from there.
  size_t nameAndPort = npos;
  bool query = false;    // in the query or fragment of a URL of this text
  bool escaped = false;  // the byte before is an unescaped backslash
  size_t masked = npos;  // where the last "****" put in ends
  // The current word holds a ":" followed by more of it, before any "@" and
  // "://", and no user-info ends in it; colonWord is the start of the last
  // earlier such word of this value, wordsAfter the number of words since.
  bool userColon = false, wordOut = false, userInfoEnd = false;
  size_t colonWord = npos;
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
      if (!wasOpen && !query && !userColon && colonWord != npos && colonWord >= i && token == word) start = colonWord;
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
    } else if (c == '\r' || c == '\n' || (c == '"' && !afterBackslash)) {
      token = word = k + 1;
      scheme = colonWord = nameAndPort = npos;
      open = query = userColon = wordOut = userInfoEnd = false;
    } else if (isSpace(c)) {
      if (k > word) {
        if (nameAndPort != npos && !userInfoEnd) {
          colonWord = nameAndPort;
          wordsAfter = 0;
        } else if (userColon && !userInfoEnd) {
          colonWord = word;
          wordsAfter = 0;
        } else if (colonWord != npos && ++wordsAfter > kMaxPasswordWords) {
          colonWord = npos;
        }
      }
      token = word = k + 1;
      nameAndPort = npos;
      userColon = wordOut = userInfoEnd = query = false;
      if (!open) scheme = npos;
    } else if (c == ':' && k > token && isSchemeChar(s[k - 1]) && s.substr(k, 3) == "://") {
      scheme = k + 3;
      nameAndPort = npos;
      open = true;
      slashSeen = false;
      wordOut = true;
      userColon = false;
      k += 2;
    } else if (c == '/') {
      // The first "/" after a host or host:port ends the authority; after
      // anything else it is part of a password.
      if (open && !slashSeen && isAuthority(s.substr(scheme, k - scheme))) {
        open = false;
        if (isNameAndPort(s.substr(scheme, k - scheme))) nameAndPort = scheme;
      }
      slashSeen = true;
    } else if (c == '?' || c == '#') {
      query = scheme != npos && scheme > token;
      open = false;
      nameAndPort = npos;
    } else if (query && (c == '&' || c == '=')) {
      token = k + 1;
    }
  }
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
  if (cut || s.find('@') != std::string::npos) s = maskUserInfo(s, cut);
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

std::string MaskedLogText(std::string_view text, size_t limit) {
  return maskedBeginning(text, limit, Shown::logLine);
}

std::string MaskedExcerpt(std::string_view text, size_t limit) { return maskedBeginning(text, limit, Shown::asIs); }

}  // namespace ephgate::utils
