// The YAML-subset reader on any text: no crash, an error names the format,
// and the tree it builds (also from the lines before an error) survives the
// JSON writer and reader (of an ASCII text unchanged; of any, its JSON text
// after one pass).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "value/json/reader.h"
#include "value/tree/tq_value.h"
#include "value/yaml/reader.h"

using namespace ephgate;
using namespace ephgate::value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = NewObject(false);
  Error err = v->LoadFromYaml(text);
  if (err) {
    FUZZ_CHECK(err.Text().rfind("无效的Yaml格式：", 0) == 0, "an error of another form: %s", err.Text().c_str());
  }
  std::string json;
  v->ToJson(false, EscapeKeepUtf8, true, json);
  auto back = ReadJson(json, false, false);
  FUZZ_CHECK(back.value, "the tree's JSON does not read: %s (%s)", json.c_str(), back.err.Text().c_str());
  // Texts that are no UTF-8 are written as U+FFFD: of an ASCII text the tree
  // comes back, of any other the JSON text does. (A scalar "inf" reads as a
  // double of infinite value, whose JSON "+Inf" reads as the infinity node:
  // left out.)
  if (std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; }) &&
      json.find("Inf") == std::string::npos && json.find("NaN") == std::string::npos) {
    FUZZ_CHECK(v->Equal(back.value.get()), "the tree's JSON reads as another tree: %s", json.c_str());
  }
  // After one pass through JSON the text stays as it is. (Not from the first
  // tree: a double -0 is written "-0", which JSON reads as the integer 0.)
  std::string again, third;
  back.value->ToJson(false, EscapeKeepUtf8, true, again);
  auto next = ReadJson(again, false, false);
  FUZZ_CHECK(next.value, "the tree's JSON written again does not read: %s", again.c_str());
  next.value->ToJson(false, EscapeKeepUtf8, true, third);
  FUZZ_CHECK(again == third, "the tree's JSON written again differs:\n%s\n%s", again.c_str(), third.c_str());
  return 0;
}
