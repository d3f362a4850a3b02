#include "base/ascii.h"
#include "plugin/mask_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ephgate::plugin {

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

std::string maskURLs(std::string_view s) {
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
      if (eq != std::string_view::npos && IsSecretKey(pair.substr(0, eq))) {
        out.append(pair.substr(0, eq + 1));
        out.append(MaskedText);
      } else {
        out.append(pair);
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

// Whether "host:port" (a name or an address in brackets, then 1 to 5 digits)
// starts at i and is not followed by more of a host or a port.
bool hostPortAt(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '[') {
    j = s.find(']', j);
    if (j == std::string_view::npos) return false;
    ++j;
  } else {
    while (j < s.size() && isHostChar(s[j])) ++j;
    if (j == i) return false;
  }
  if (j >= s.size() || s[j] != ':') return false;
  size_t k = ++j;
  while (k < s.size() && k - j < 6 && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
  return k > j && k - j <= 5 && (k >= s.size() || !isHostChar(s[k]));
}

// Where the text that ends just before i began: after a blank, a quote, a
// bracket or one of ",;=" (a password may hold "/", ":" and "@").
size_t tokenStart(std::string_view s, size_t i) {
  while (i > 0) {
    char c = s[i - 1];
    if (isSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' || c == '[' || c == ',' ||
        c == ';' || c == '=')
      break;
    --i;
  }
  return i;
}

// The user-info of "user:pw@host:port/…" without a scheme (caster and
// address settings): everything before the last "@" that a host:port
// follows, back to where the text began, unless a URL with a scheme holds it
// (maskURLs has seen to those).
std::string maskUserInfo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
    if (!hostPortAt(s, at + 1)) continue;
    size_t start = std::max(tokenStart(s, at), i);
    std::string_view user = s.substr(start, at - start);
    if (user.empty() || user == MaskedText || user.find("://") != std::string_view::npos) continue;
    out.append(s.substr(i, start - i));
    out.append(MaskedText);
    i = at;
  }
  out.append(s.substr(i));
  return out;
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

std::string MaskSecrets(std::string_view text) { return maskUserInfo(maskURLs(maskJSON(text))); }

}  // namespace ephgate::plugin
