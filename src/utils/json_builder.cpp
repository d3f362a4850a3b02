#include "utils/json_builder.h"

#include <cmath>

#include "base/format.h"
#include "base/panic.h"
#include "utils/escape.h"

namespace ephgate::utils {
namespace {

void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  AppendEscapeJsonStrSimple(out, key);
  out.append("\":");
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscapeJsonStrSimple(out, text);
  out.push_back('"');
}

}  // namespace

void AppendJSONVal(std::string& out, const Any& v) {
  switch (v.kind()) {
    case Kind::Nil: out.append("null"); return;
    case Kind::Bool: out.append(v.Bool() ? "true" : "false"); return;
    case Kind::Float32:
    case Kind::Float64:
      // JSON has no form for NaN or the infinities.
      if (!std::isfinite(v.Float())) {
        out.append("null");
      } else {
        AppendSprintfV(out, "%f", &v, 1);
      }
      return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: AppendSprintfV(out, "%d", &v, 1); return;
    case Kind::Time: {
      const Time& t = v.GetTime();
      out.push_back('"');
      if (!t.IsZero()) out.append(t.Format("2006-01-02 15:04:05"));
      out.push_back('"');
      return;
    }
    case Kind::String: appendQuoted(out, v.Str()); return;
    default:
      // Durations, errors, objects and the rest by their text form.
      appendQuoted(out, ToText(v));
      return;
  }
}

std::string ToJSONValString(const Any& v) {
  std::string out;
  AppendJSONVal(out, v);
  return out;
}

void JSONBuilder::ObjectBegin() { b_.writable().push_back('{'); }

void JSONBuilder::ObjectEnd() { b_.writable().push_back('}'); }

void JSONBuilder::Spliter() { b_.writable().push_back(','); }

JSONBuilder& JSONBuilder::Add(std::string_view key, const Any& value) {
  std::string& out = b_.writable();
  appendKey(out, key);
  AppendJSONVal(out, value);
  return *this;
}

JSONBuilder& JSONBuilder::AddEscapeStr(std::string_view key, std::string_view text) {
  std::string& out = b_.writable();
  appendKey(out, key);
  out.push_back('"');
  AppendEscapeJsonStr(out, text);
  out.push_back('"');
  return *this;
}

JSONBuilder& JSONBuilder::AddValues(const AnyList& kv) {
  if (kv.size() % 2 != 0) Panic(Any("kv Pairs 长度必须是双数"));
  bool first = true;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const std::string* key = kv[i].TryStr();
    if (key == nullptr) continue;
    if (!first) Spliter();
    first = false;
    Add(*key, kv[i + 1]);
  }
  return *this;
}

JSONBuilder& JSONBuilder::AddObject(const AnyList& kv) {
  ObjectBegin();
  AddValues(kv);
  ObjectEnd();
  return *this;
}

std::string BuildJSONString(const AnyList& kv) {
  JSONBuilder b;
  b.AddObject(kv);
  return b.Builder().TakeString();
}

}  // namespace ephgate::utils
