// The masker on any text: it reads it without a fault, and a secret planted
// where it must be hidden never shows, not even four bytes of it that the rest
// of the text does not hold itself, and masking that masked text again
// changes nothing.
//
// Input: a byte choosing the shape, then up to three parts split at 0xFF: the
// text before, the secret, the text after. The secret is mapped onto the
// bytes its shape lets a password hold (but "*", which the masked text is
// made of), the texts around it onto letters, digits, blanks and punctuation
// that open no URL, quote or user-info, and the planted line stands on a
// line of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "utils/mask_secrets.h"

using namespace ephgate;

namespace {

struct Shape {
  const char* before;  // before the secret; %K stands for a secret key
  const char* after;
  std::string_view alphabet;  // what the secret may hold here
};

const Shape kShapes[] = {
    // A JSON member under a secret key: anything a JSON text holds unescaped but a quote.
    {"{\"%K\":\"", "\",\"n\":1}", "abcXYZ019 !#$%&'()+,-./:;<=>?@[]^_`{|}~"},
    // A URL's user-info: anything but a blank, "?", "#", quotes (a URL ends there), "<", ">" and "\".
    {"ntrip://user:", "@caster.example:2101/MOUNT", "abcXYZ019!$%&()+,-./:;=@[]^_`{|}~"},
    // A query value under a secret name: anything but a blank, "&", "#", quotes, "<", ">" and "\".
    {"https://h.example/p?%K=", "&a=1", "abcXYZ019!$%()+,-./:;=@[]^_`{|}~"},
    // "user:pw@host:port" without a scheme: anything but a blank and a quote.
    {"user:", "@caster.example:2101", "abcXYZ019!#$%&'()+,-./:;<=>?@[\\]^_`{|}~"},
    // A URL's user-info in a JSON text: anything but a blank, a quote and "\" ("?", "#", "&" too).
    {"{\"url\":\"http://user:", "@caster.example:2101/MOUNT\"}", "abcXYZ019!#$%&'()+,-./:;<=>?@[]^_`{|}~"},
    // A value without quotes under a secret key that begins like an object and is not one.
    {"{\"%K\": {x}", "}", "abcXYZ019!#$%&'()+-./:;<=>?@[]^_`{|~"},
    // A JSON member whose name is written with "\u" escapes.
    {"{\"\\u0070ass\\u0057ord\":\"", "\",\"n\":1}", "abcXYZ019 !#$%&'()+,-./:;<=>?@[]^_`{|}~"},
};
const char* const kKeys[] = {"password", "pwd", "Secret", "token", "auth", "credentials", "apikey", "db_passWord"};
constexpr std::string_view kAround = "abcdefxyzABCXYZ0123456789 .,;-_()[]{}!=+*";

std::string mapped(std::string_view in, std::string_view alphabet) {
  std::string out;
  for (unsigned char c : in) out += alphabet[c % alphabet.size()];
  return out;
}

// Whether some four bytes of secret show in out and not in rest.
bool shows(std::string_view out, std::string_view secret, std::string_view rest) {
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    const std::string_view w = secret.substr(i, 4);
    if (out.find(w) != std::string_view::npos && rest.find(w) == std::string_view::npos) return true;
  }
  return false;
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
    if (cut == std::string_view::npos || parts.size() == 3) break;
    from = cut + 1;
  }
  if (parts.size() < 2) return 0;
  const Shape& shape = kShapes[data[0] % std::size(kShapes)];
  const std::string secret = mapped(parts[1], shape.alphabet);
  if (secret.size() < 4) return 0;
  std::string head = shape.before;
  if (auto k = head.find("%K"); k != std::string::npos) head.replace(k, 2, kKeys[(data[0] >> 2) % std::size(kKeys)]);
  // A secret that makes a "://" with what stands around it begins a URL of
  // its own ("user:" and "//…"): another shape, left out.
  auto schemes = [](std::string_view t) {
    size_t n = 0;
    for (size_t i = t.find("://"); i != std::string_view::npos; i = t.find("://", i + 1)) ++n;
    return n;
  };
  if (schemes(head + secret + shape.after) != schemes(head) + schemes(shape.after)) return 0;
  const std::string before = mapped(parts[0], kAround);
  const std::string after = parts.size() > 2 ? mapped(parts[2], kAround) : "";
  const std::string planted = before + "\n" + head + secret + shape.after + "\n" + after;
  const std::string rest = before + "\n" + head + shape.after + "\n" + after;

  const std::string masked = utils::MaskSecrets(planted);
  FUZZ_CHECK(!shows(masked, secret, rest), "the secret %s shows: %s", secret.c_str(), masked.c_str());
  FUZZ_CHECK(utils::MaskSecrets(masked) == masked, "masked twice, the text changes: %s", masked.c_str());
  // The log text escapes control bytes ("\n" for a line end), so the secret's
  // bytes may meet there what the escaped rest holds.
  const std::string line = utils::MaskedLogText(planted);
  FUZZ_CHECK(!shows(line, secret, utils::MaskedLogText(rest)), "the secret %s shows in the log text: %s",
             secret.c_str(), line.c_str());
  return 0;
}
