#include "utils/mask_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ascii.h"
#include "utils/log_text.h"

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
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !isSpace(s[j])) ++j;
  return j;
}

std::string maskJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = stringEnd(s, i);
    std::string_view quoted = s.substr(i, end - i);
    out.append(quoted);
    i = end;
    size_t j = i;
    while (j < s.size() && isSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != ':' || !IsSecretKey(keyName(quoted))) continue;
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

bool endsUrl(char c) {
  return isSpace(c) || c == '"' || c == '\\' || c == '\'' || c == '<' || c == '>' || c == '#';
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string maskAll(std::string_view text, bool cut, int depth);

// How deep URLs in query values of URLs are looked into; a value nested
// deeper is hidden whole.
constexpr int kMaxQueryNesting = 4;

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
// "user:pw@host:port" of its own, as it is or percent-encoded. One with a
// secret in its encoded form is hidden whole.
std::string maskQueryValue(std::string_view v, bool cut, int depth) {
  if (v.empty()) return std::string();
  if (depth >= kMaxQueryNesting) return std::string(MaskedText);
  std::string raw = maskAll(v, cut, depth + 1);
  if (raw != v || v.find('%') == std::string_view::npos) return raw;
  const std::string decoded = percentDecoded(v);
  if (maskAll(decoded, cut, depth + 1) != decoded) return std::string(MaskedText);
  return raw;
}

// With cut set, s is the beginning of a longer text: a user-info that runs
// to the end of s may go on past it and is hidden whole.
std::string maskURLs(std::string_view s, bool cut, int depth) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t mark = s.find("://", i);
    if (mark == std::string_view::npos) break;
    out.append(s.substr(i, mark + 3 - i));
    i = mark + 3;
    if (mark == 0 || !isSchemeChar(s[mark - 1])) continue;
    // The user-info runs to the last "@" before the query: a password may
    // hold "/", ":" and "@" unencoded, and readers of such texts split there.
    size_t uend = i;
    while (uend < s.size() && !endsUrl(s[uend]) && s[uend] != '?') ++uend;
    if (cut && uend == s.size()) {
      if (i < s.size()) out.append(MaskedText);
      return out;
    }
    size_t at = s.substr(i, uend - i).rfind('@');
    if (at != std::string_view::npos) {
      out.append(MaskedText);
      i += at;
    }
    while (i < s.size() && !endsUrl(s[i]) && s[i] != '?') out.push_back(s[i++]);
    if (i >= s.size() || s[i] != '?') continue;
    out.push_back(s[i++]);
    // name=value pairs until the URL ends.
    while (i < s.size() && !endsUrl(s[i])) {
      size_t pend = i;
      while (pend < s.size() && !endsUrl(s[pend]) && s[pend] != '&') ++pend;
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

// Whether "host:port" (a name or an address in brackets, then 1 to 5 digits)
// starts at i and is not followed by more of a host or a port. With cut set
// (s is the beginning of a longer text), one the end of s may have cut short
// counts as one.
bool hostPortAt(std::string_view s, size_t i, bool cut) {
  size_t j = i;
  if (j < s.size() && s[j] == '[') {
    size_t close = s.substr(j, kMaxAddressLiteral).find(']');
    if (close == std::string_view::npos) return cut && s.size() - j < kMaxAddressLiteral;
    j += close + 1;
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

// The user-info of "user:pw@host:port": everything before an "@" that a
// host:port follows, back to where its value began, since a password may
// hold any character but a blank ("/", ":", "@", "=", ",", ";", "(" and
// "[" included). A value begins after a blank or an unescaped double quote
// (a JSON text), after "://" (the user-info of a URL with a scheme, which
// may go on past blanks until its authority ends), and in the query of a URL
// after "&" and "=". One pass; the start of the current value is noted on
// the way. A user-info hidden by maskURLs stays as it is. With cut set (s is
// the beginning of a longer text), the value that runs to the end of s is
// hidden whole, since it may be a user-info whose "@" lies past the end.
std::string maskUserInfo(std::string_view s, bool cut) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;          // s before i is in out
  size_t token = 0;      // where the current blank-free text began
  size_t scheme = npos;  // just past the last "://" of this text
  bool open = false;     // the user-info after scheme may still go on, past blanks too
  bool query = false;    // in the query of a URL of this text
  bool escaped = false;  // the byte before is an unescaped backslash
  size_t masked = npos;  // where the last "****" put in ends
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    const bool afterBackslash = escaped;
    escaped = c == '\\' && !afterBackslash;
    if (c == '@') {
      if (!hostPortAt(s, k + 1, cut)) continue;
      const size_t start = std::max(open ? scheme : token, i);
      open = false;
      std::string_view user = s.substr(start, k - start);
      if (user.empty() || user == MaskedText) continue;
      // A later "@" of the same user-info widens the part hidden before it.
      if (start != i || masked != i) {
        out.append(s.substr(i, start - i));
        out.append(MaskedText);
      }
      i = masked = k;
    } else if (c == '\r' || c == '\n' || (c == '"' && !afterBackslash)) {
      token = k + 1;
      scheme = npos;
      open = query = false;
    } else if (isSpace(c)) {
      token = k + 1;
      query = false;
      if (!open) scheme = npos;
    } else if (c == ':' && k > token && isSchemeChar(s[k - 1]) && s.substr(k, 3) == "://") {
      scheme = k + 3;
      open = true;
      k += 2;
    } else if (c == '/') {
      open = false;
    } else if (c == '#') {
      open = query = false;
    } else if (c == '?') {
      query = scheme != npos && scheme > token;
      open = false;
    } else if (query && (c == '&' || c == '=')) {
      token = k + 1;
    }
  }
  if (cut) {
    const size_t start = open ? scheme : token;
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
  return maskUserInfo(maskURLs(maskJSON(text), cut, depth), cut);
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

std::string MaskedLogText(std::string_view text, size_t limit) {
  // Enough past the end of the line for the texts that begin on it to end
  // where they do in the whole text, so that they are hidden alike.
  constexpr size_t kMargin = 4096;
  if (text.size() <= kMargin || text.size() - kMargin <= limit) return LogText(MaskSecrets(text), limit);
  return LogText(maskAll(text.substr(0, limit + kMargin), true, 0), limit, text.size());
}

}  // namespace ephgate::utils
