// The JSON reader on any bytes: no crash, a syntax error carries its text, and
// what it reads survives the writer (dates as "/Date(ms)/", the form it
// reads): the written text reads back to a tree that writes the same text and
// reads as an equal tree; of a plain text, to a tree equal to the first. The
// first byte picks the reader's modes (value cache, shared input) and the
// writer's escape style.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "value/json/reader.h"
#include "value/tree/tq_value.h"

using namespace ephgate;
using namespace ephgate::value;

namespace {

// Whether the text holds the number -0 (not -0.5, -01 or -0e1).
bool signedZero(std::string_view t) {
  for (size_t i = t.find("-0"); i != std::string_view::npos; i = t.find("-0", i + 1)) {
    const char c = i + 2 < t.size() ? t[i + 2] : ',';
    if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool useCache = mode & 1, share = mode & 2;
  // Escaped forms only: byte for byte (EscapeNone) is not JSON for every text.
  const JsonEscapeStyle style = (mode & 4) ? EscapeUnicode : EscapeKeepUtf8;

  auto r = ReadJson(text, useCache, share);
  if (!r.value) {
    FUZZ_CHECK(r.err, "no tree and no error");
    FUZZ_CHECK(!r.err.Text().empty(), "an error without text");
    return 0;
  }
  FUZZ_CHECK(!r.err, "a tree and an error: %s", r.err.Text().c_str());
  std::string once;
  r.value->ToJson(mode & 8, style, true, once);
  auto again = ReadJson(once, useCache, share);
  FUZZ_CHECK(again.value, "the written text does not read: %s (%s)", once.c_str(), again.err.Text().c_str());
  std::string twice;
  again.value->ToJson(mode & 8, style, true, twice);
  // (A double -0 is written "-0", which reads as the integer 0: left out.)
  if (!signedZero(once)) {
    FUZZ_CHECK(once == twice, "written twice, the texts differ:\n%s\n%s", once.c_str(), twice.c_str());
  }
  auto third = ReadJson(twice, useCache, share);
  FUZZ_CHECK(third.value && again.value->Equal(third.value.get()), "the written text reads as another tree: %s",
             once.c_str());
  // Bytes that are no UTF-8 and \u escapes of lone surrogates are written as
  // U+FFFD, and \u forms stand for characters: of an ASCII text without \u
  // escapes, written with the escapes that keep UTF-8, the tree comes back.
  // (A number beyond the doubles reads as a double of infinite value, whose
  // text "+Inf" reads as the infinity node: left out.)
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; }) &&
                     text.find("\\u") == std::string_view::npos && once.find("Inf") == std::string::npos;
  if (plain && style == EscapeKeepUtf8) {
    FUZZ_CHECK(r.value->Equal(again.value.get()), "written and read again, the tree differs: %s", once.c_str());
  }
  return 0;
}
