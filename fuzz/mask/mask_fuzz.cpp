// The masker on any text: it reads it without a fault; and a secret planted
// in any row of the table in utils/mask_secrets.h never shows, not even four
// bytes of it that the rest of the text does not hold itself, and masking
// that masked text again (or the masked form of a beginning of it) changes
// nothing.
//
// Input: a byte choosing the row, then up to four parts split at 0xFF: the
// choices of the row's other parts (key, scheme, user, host, tail, query,
// value form, depth; a byte each, as the row asks), the text before, the
// secret, the text after. The secret is mapped onto what its row lets a
// password hold there (but "*", which the masked text is made of, and with
// its blanks where the row allows them, never first, last or two together),
// the texts around it onto letters, digits, blanks and punctuation that open
// no URL, quote or user-info, and the planted line stands on a line of its
// own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "utils/mask_secrets.h"

using namespace ephgate;

namespace {

// The row's choices, a byte each; 0 once they run out.
struct Choices {
  std::string_view bytes;
  size_t at = 0;
  size_t pick(size_t n) { return at < bytes.size() ? uint8_t(bytes[at++]) % n : 0; }
  template <size_t N>
  const char* of(const char* const (&v)[N]) {
    return v[pick(N)];
  }
};

// A planted secret: the row's text before it, the secret as written there,
// and the row's text after it.
struct Planted {
  std::string head, secret, tail;
};

const char* const kKeys[] = {"password", "pwd", "Secret", "token", "auth", "credentials", "apikey", "db_passWord"};
const char* const kSchemes[] = {"ntrip://", "ntripclt://", "http://",   "ws://",
                                "S://",     "http+ws://",  "ntrip:// ", "http://\t"};
const char* const kUsers[] = {"user", "bob", "a.b-c_d", "u1"};
const char* const kHosts[] = {"caster.example:2101", "[::1]:2101",          "127.0.0.1:2101",
                              "h-1_x.example:8080",  "[fe80::1%25eth0]:80", "h:1"};
const char* const kTails[] = {"", "/MOUNT", "@", "/MP@c.example:2101", ")", ",x", ";", "]", "/M\xc3\xa9"};
const char* const kQueries[] = {"", "?a=1", "#frag", "?a=1&b=2#f"};
const char* const kOpens[] = {"{", "{\"id\":\"e1\",", "{\r\n  "};
const char* const kMemberEnds[] = {"}", ", \"c\":1}", ",\r\n\"c\":1}", "\r\n}"};
constexpr std::string_view kAround = "abcdefxyzABCXYZ0123456789 .,;-_()[]{}!=+*";

// What a secret may hold: each byte of the input picks one of these. The
// printable ASCII characters but "*", and two of more than one byte.
std::vector<std::string> alphabet(std::string_view without, bool blank) {
  std::vector<std::string> out = {"\xc3\xa9", "\xe5\xbc\x82"};  // "é", "异"
  for (char c = '!'; c <= '~'; ++c) {
    if (c != '*' && without.find(c) == std::string_view::npos) out.emplace_back(1, c);
  }
  if (blank) out.emplace_back(" ");
  return out;
}

std::string mapped(std::string_view in, const std::vector<std::string>& letters) {
  std::string out;
  for (unsigned char c : in) out += letters[c % letters.size()];
  return out;
}

std::string mappedAround(std::string_view in) {
  std::string out;
  for (unsigned char c : in) out += kAround[c % kAround.size()];
  return out;
}

// The blanks of a secret as its row allows them: never first, last or two
// together; at least least and at most most of them (one added as " Q" at
// the end where too few); where asked, no ":" after the first.
void blanks(std::string& p, size_t least, size_t most, bool noColonAfterFirst) {
  size_t n = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != ' ') continue;
    if (i == 0 || i + 1 == p.size() || p[i - 1] == ' ' || n == most) {
      p[i] = 'b';
    } else {
      ++n;
    }
  }
  for (; n < least; ++n) p += " Q";
  if (noColonAfterFirst) {
    for (size_t i = p.find(' '); i < p.size(); ++i) {
      if (p[i] == ':') p[i] = 'c';
    }
  }
}

// No "://" in a secret, nor "//" at its start (after a user's ":").
void noScheme(std::string& p) {
  for (size_t at = p.find("://"); at != std::string::npos; at = p.find("://")) p[at + 1] = '_';
  if (p.rfind("//", 0) == 0) p[1] = '_';
}

// Whether p begins with one to five digits and "/" (a port and a path).
bool portAndSlash(std::string_view p) {
  const size_t digits = p.find_first_not_of("0123456789");
  return digits > 0 && digits <= 5 && digits < p.size() && p[digits] == '/';
}

std::string jsonEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string percentEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-') {
      out += char(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

// Each part of a planted secret as a JSON text holds it, or as a query value
// percent-encoded.
Planted escaped(Planted p) { return {jsonEscaped(p.head), jsonEscaped(p.secret), jsonEscaped(p.tail)}; }
Planted encoded(Planted p) { return {percentEncoded(p.head), percentEncoded(p.secret), percentEncoded(p.tail)}; }

// A secret key as a JSON member name, now and then with one of its
// characters written as a "\u" escape ("\u0070assword").
std::string memberName(Choices& c) {
  std::string key = c.of(kKeys);
  const size_t at = c.pick(key.size() * 2);
  if (at < key.size()) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char ch = static_cast<unsigned char>(key[at]);
    key.replace(at, 1, std::string("\\u00") + kHex[ch >> 4] + kHex[ch & 15]);
  }
  return key;
}

// The rows of the table. inJson: the row as a JSON text holds it, where a
// password without blanks may hold anything.
enum Row {
  kJsonMember,   // "K": "P", or a number, object or array
  kUnquoted,     // "K": P
  kUrl,          // S U:P@H T Q
  kUrlBlanks,    // S U:P@H T Q, one or more blanks
  kUrlPortPath,  // S U:D/P@H T Q, one or two blanks
  kUserInfo,     // U:P@H T
  kUserBlanks,   // U:P@H T, one or two blanks
  kQueryPair,    // S A?K=P, S A#K=P
  kQueryValue,   // S A?name=V
  kInJson,       // "...": a row with S, or U:P@H T, in a JSON text
  kJsonInJson,   // "\"K\":\"P\"" in JSON held in JSON texts
  kRows
};

Planted plant(Row row, Choices& c, std::string_view raw, int depth);

// S U:P@H T Q and its kin: the user-info's rows.
Planted userInfo(Row row, Choices& c, std::string_view raw, bool inJson) {
  const bool scheme = row == kUrl || row == kUrlBlanks || row == kUrlPortPath;
  std::string head = scheme ? c.of(kSchemes) : "";
  if (row == kUserInfo && !inJson) head += c.of({"", "", "(", "["});
  head += std::string(c.of(kUsers)) + ":";
  std::string p;
  switch (row) {
    case kUrl:
      p = mapped(raw, alphabet(inJson ? "" : "\"<>?#", false));
      if (c.pick(4) == 0) p = "/" + p;
      break;
    case kUrlBlanks:
      p = mapped(raw, alphabet("\"?#@", true));
      blanks(p, 1, SIZE_MAX, false);
      if (c.pick(3) == 0) p = "/" + p;
      if (portAndSlash(p)) p.insert(p.begin(), 'Q');
      break;
    case kUrlPortPath:
      head += std::to_string(c.pick(65536)) + "/";
      p = mapped(raw, alphabet("\"?#@", true));
      blanks(p, 1, 2, true);
      break;
    case kUserInfo: p = mapped(raw, alphabet(inJson ? "" : "\"", false)); break;
    default:  // kUserBlanks
      p = mapped(raw, alphabet("\"@", true));
      blanks(p, 1, 2, true);
      break;
  }
  noScheme(p);
  std::string tail = std::string("@") + c.of(kHosts) + c.of(kTails);
  if (scheme) tail += c.of(kQueries);
  return {head, p, tail};
}

Planted plant(Row row, Choices& c, std::string_view raw, int depth) {
  switch (row) {
    case kJsonMember: {
      const std::string head = std::string(c.of(kOpens)) + "\"" + memberName(c) + "\":" + c.of({"", " "});
      const std::string end = c.of(kMemberEnds);
      switch (c.pick(4)) {
        case 1: return {head, mapped(raw, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}), end};  // a number
        case 2: {
          Planted p = plant(kJsonMember, c, raw, depth);  // an object
          return {head + "{\"a\":[1,\"}\"]," + p.head.substr(1), p.secret, p.tail + "}" + end};
        }
        case 3: {
          std::vector<std::string> letters = alphabet("\"\\", true);
          for (const char* e : {"\\\"", "\\\\", "\\n", "\\u00e9", "\\/"}) letters.emplace_back(e);
          return {head + "[1, \"", mapped(raw, letters), "\"]" + end};  // an array
        }
        default: {
          // Anything, written as a JSON text: escapes as well.
          std::vector<std::string> letters = alphabet("\"\\", true);
          for (const char* e : {"\\\"", "\\\\", "\\n", "\\u00e9", "\\/"}) letters.emplace_back(e);
          std::string p = mapped(raw, letters);
          noScheme(p);
          return {head + "\"", p, "\"" + end};
        }
      }
    }
    case kUnquoted: {
      // No quote; a "," or "}" in it is one that ends no member (blanks and a
      // "}", or the end, after it); it begins with a letter (a number,
      // literal, object or array first would be the value alone), or after
      // "{x}", which is none of them.
      const std::string head = std::string(c.of(kOpens)) + "\"" + memberName(c) + "\": ";
      const std::string first = c.pick(3) == 0 ? "{x}" : "";
      std::string p = mapped(raw, alphabet("\"", true));
      blanks(p, 0, SIZE_MAX, false);
      noScheme(p);
      if (first.empty() && std::string_view("abcdeghijklmopqrsuvwxyzABCXYZ").find(p[0]) == std::string_view::npos) {
        p.insert(0, "Q");
      }
      const std::string v = first + p;
      for (size_t k = std::max<size_t>(first.size(), 1); k < v.size(); ++k) {
        const size_t before = v.find_last_not_of(' ', k - 1);
        if (v[k] == '}' && before != std::string::npos && (v[before] == '}' || v[before] == ',')) {
          p[k - first.size()] = 'Z';
        }
      }
      if (p.back() == ',' || p.back() == '}') p.back() = 'Z';
      return {head + first, p, c.of(kMemberEnds)};
    }
    case kUrl:
    case kUrlBlanks:
    case kUrlPortPath:
    case kUserInfo:
    case kUserBlanks: return userInfo(row, c, raw, false);
    case kQueryPair: {
      std::string head = std::string(c.of(kSchemes)) +
                         c.of({"h.example", "h.example:8080", "[::1]:8080/p", "h/p", "h.example:8080/cb/x"});
      head += std::string(c.of({"?", "#", "?a=1#", "?a=1&"})) + c.of(kKeys) + "=";
      std::string p = mapped(raw, alphabet("\"'<>&#", false));
      noScheme(p);
      return {head, p, c.of({"", "&a=1", "#f", "&b=2#c"})};
    }
    case kQueryValue: {
      const std::string head = std::string(c.of({"https://h.example/p?", "http://h/p?a=1&"})) + "src=";
      const std::string tail = c.of({"&x=1", "", "#f"});
      const size_t form = depth > 0 ? c.pick(2) : c.pick(4);
      if (form < 2) {
        // U:P@H or S U:P@H, then a path.
        std::string s = form == 0 ? "" : c.of({"ntrip://", "http://"});
        std::string p = mapped(raw, alphabet(form == 0 ? "\"'<>&#" : "\"'<>&#?", false));
        noScheme(p);
        return {head + s + c.of(kUsers) + ":", p, std::string("@") + c.of(kHosts) + "/M" + tail};
      }
      // A row percent-encoded, once or twice.
      static const Row kEncoded[] = {kJsonMember, kUrl, kUserInfo, kQueryPair};
      Planted p = plant(kEncoded[c.pick(std::size(kEncoded))], c, raw, depth + 1);
      for (size_t n = form - 1; n > 0; --n) p = encoded(p);
      return {head + p.head, p.secret, p.tail + tail};
    }
    case kInJson: {
      static const Row kInner[] = {kUrl, kUrlBlanks, kUrlPortPath, kUserInfo, kUserBlanks, kQueryPair};
      const Row inner = kInner[c.pick(std::size(kInner))];
      Planted p = inner == kQueryPair ? plant(inner, c, raw, depth) : userInfo(inner, c, raw, true);
      p = escaped(p);
      if (c.pick(2) == 0) return {"{\"list\":[\"" + p.head, p.secret, p.tail + "\"]}"};
      return {"{\"url\":\"" + p.head, p.secret, p.tail + "\"}"};
    }
    default: {  // kJsonInJson
      std::string p = mapped(raw, alphabet("", true));
      blanks(p, 0, 2, false);
      noScheme(p);
      Planted in = escaped({"{\"" + memberName(c) + "\":\"", jsonEscaped(p), "\",\"id\":\"e1\"}"});
      for (size_t n = c.pick(3); n > 0; --n) in = escaped({"{\"conf\":\"" + in.head, in.secret, in.tail + "\"}"});
      return {"{\"conf\":\"" + in.head, in.secret, in.tail + "\"}"};
    }
  }
}

// Whether some four bytes of secret show in out and not in rest.
bool shows(std::string_view out, std::string_view secret, std::string_view rest) {
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    const std::string_view w = secret.substr(i, 4);
    if (out.find(w) != std::string_view::npos && rest.find(w) == std::string_view::npos) return true;
  }
  return false;
}

// A log text without the "...(N bytes)" that ends a cut one.
std::string_view withoutLength(std::string_view line) {
  if (line.empty() || line.back() != ')') return line;
  const size_t open = line.rfind("...(");
  return open == std::string_view::npos ? line : line.substr(0, open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  // Any text is read without a fault. A second pass is promised to change
  // nothing only for the shapes the masker's header lists (checked on the
  // planted line below), not for any bytes at all.
  (void)utils::MaskSecrets(raw);
  (void)utils::MaskedLogText(raw, 1 + data[0] * 4);
  (void)utils::MaskedExcerpt(raw, 1 + data[0] * 4);

  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t cut = raw.find('\xff', from);
    parts.push_back(raw.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
    if (cut == std::string_view::npos || parts.size() == 4) break;
    from = cut + 1;
  }
  if (parts.size() < 3 || parts[2].size() < 4) return 0;
  Choices choices{parts[0]};
  const Planted p = plant(Row(data[0] % kRows), choices, parts[2], 0);
  // A secret that makes a "://" with what stands around it begins a URL of
  // its own ("user:" and "//…"): another shape, left out.
  auto schemes = [](std::string_view t) {
    size_t n = 0;
    for (size_t i = t.find("://"); i != std::string_view::npos; i = t.find("://", i + 1)) ++n;
    return n;
  };
  if (schemes(p.head + p.secret + p.tail) != schemes(p.head) + schemes(p.tail)) return 0;
  const std::string before = mappedAround(parts[1]);
  const std::string after = parts.size() > 3 ? mappedAround(parts[3]) : "";
  const std::string planted = before + "\n" + p.head + p.secret + p.tail + "\n" + after;
  const std::string rest = before + "\n" + p.head + p.tail + "\n" + after;

  const std::string masked = utils::MaskSecrets(planted);
  FUZZ_CHECK(!shows(masked, p.secret, rest), "the secret %s shows: %s", p.secret.c_str(), masked.c_str());
  FUZZ_CHECK(utils::MaskSecrets(masked) == masked, "masked twice, the text changes: %s", masked.c_str());
  const std::string cut = utils::MaskSecrets(std::string_view(planted).substr(0, choices.pick(planted.size() + 1)));
  FUZZ_CHECK(utils::MaskSecrets(cut) == cut, "a beginning masked twice changes: %s", cut.c_str());
  // The log text escapes control bytes ("\n" for a line end), so the secret's
  // bytes may meet there what the escaped rest holds; of a long text it ends
  // with the text's length, whose digits are no bytes of the text.
  const std::string line = utils::MaskedLogText(planted);
  FUZZ_CHECK(!shows(withoutLength(line), p.secret, withoutLength(utils::MaskedLogText(rest))),
             "the secret %s shows in the log text: %s", p.secret.c_str(), line.c_str());
  return 0;
}
