// SuperValue iteration, field lists, option callbacks, JSON output and files,
// merging, copying and the remaining utilities.
#include "base/io.h"
#include "utils/safe_sort.h"
#include "utils/text.h"
#include "utils/time_text.h"
#include "value/super/super_value.h"
#include "value/super/super_value_internal.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {

using svdetail::PathKeys;

// ---- iteration ----

int64_t SuperValue::Range(const std::function<bool(const std::string&, const SuperValue&)>& fn) const {
  if (!val || !fn) return 0;
  TqValuePtr hold = val;
  int64_t i = 0;
  // The count is read at every step: the callback may change the node.
  for (; i < hold->Count(); ++i) {
    auto [k, v] = hold->Items(i);
    std::string key(k);
    if (!fn(key, SuperValue(v))) return i;
  }
  return i;
}

void SuperValue::SortAndRange(
    const std::function<bool(const std::string&, const SuperValue&)>& filter,
    const std::function<bool(const std::string&, const SuperValue&, const std::string&, const SuperValue&)>& less,
    const std::function<bool(const std::string&, const SuperValue&)>& visitor) const {
  if (!val) return;
  std::vector<SKV> items;
  TqValuePtr hold = val;
  for (int64_t i = 0; i < hold->Count(); ++i) {
    auto [k, v] = hold->Items(i);
    SKV item{std::string(k), SuperValue(v)};
    if (filter && !filter(item.Key, item.Val)) continue;
    items.push_back(std::move(item));
  }
  if (less) {
    // Stable, and safe with a comparison that is not a strict weak order.
    utils::SafeSort(items, [&less](const SKV& a, const SKV& b) { return less(a.Key, a.Val, b.Key, b.Val); });
  }
  if (!visitor) return;
  for (const SKV& item : items) {
    if (!visitor(item.Key, item.Val)) return;
  }
}

namespace {

// Walks the children whose key followed by ';' occurs in the list; fn returns
// whether to go on. Returns the calls made.
int64_t rangeFields(const TqValuePtr& node, std::string_view fields,
                    const std::function<bool(const std::string&, TqValue*)>& fn) {
  if (fields.empty() || !node) return 0;
  std::string list(fields);
  if (list.back() != ';') list.push_back(';');
  int64_t cnt = 0;
  std::string probe;
  for (int64_t i = 0; i < node->Count(); ++i) {
    auto [k, v] = node->Items(i);
    probe.assign(k);
    probe.push_back(';');
    if (list.find(probe) == std::string::npos) continue;
    ++cnt;
    probe.pop_back();
    if (!fn(probe, v)) break;
  }
  return cnt;
}

}  // namespace

int64_t SuperValue::RangeFields(std::string_view fields,
                                const std::function<bool(const std::string&, const SuperValue&)>& fn) const {
  TqValuePtr hold = val;
  return rangeFields(hold, fields,
                     [&fn](const std::string& k, TqValue* v) { return fn ? fn(k, SuperValue(v)) : true; });
}

int64_t SuperValue::RangeFieldsStrV(std::string_view fields,
                                    const std::function<bool(const std::string&, const std::string&)>& fn) const {
  TqValuePtr hold = val;
  return rangeFields(hold, fields, [&fn](const std::string& k, TqValue* v) {
    std::string s = v ? v->StringDef({}) : std::string();
    return fn ? fn(k, s) : true;
  });
}

bool SuperValue::IfAllFieldsIsEmpty(std::string_view fields) const {
  int64_t empties = 0;
  int64_t n = RangeFieldsStrV(fields, [&empties](const std::string&, const std::string& s) {
    if (!s.empty()) return false;
    ++empties;
    return true;
  });
  return n == empties;
}

bool SuperValue::IfOneOfFieldsIsEmpty(std::string_view fields) const {
  int64_t items = 1;
  for (char ch : fields) items += ch == ';';
  bool met = false;
  int64_t n = RangeFieldsStrV(fields, [&met](const std::string&, const std::string& s) {
    if (!s.empty()) return true;
    met = true;
    return false;
  });
  return met || n < items;
}

// ---- option callbacks ----

bool SuperValue::CheckFunc(std::string_view path, const std::function<void(const Any&)>& fn) const {
  TqValuePtr n(innerFindByPath(path));
  if (!n) return false;
  if (fn) fn(tqvalueToVar(n.get()));
  return true;
}

bool SuperValue::CheckIntFunc(std::string_view path, const std::function<void(int64_t)>& fn) const {
  TqValuePtr n(innerFindByPath(path));
  if (!n) return false;
  if (fn) fn(n->IntDef(0));
  return true;
}

bool SuperValue::CheckExistsStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const {
  TqValuePtr n(innerFindByPath(path));
  if (!n) return false;
  std::string s = n->StringDef({});
  if (fn) fn(s);
  return true;
}

bool SuperValue::CheckStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const {
  TqValuePtr n(innerFindByPath(path));
  if (!n) return false;
  std::string s = n->StringDef({});
  if (s.empty()) return false;
  if (fn) fn(s);
  return true;
}

// ---- JSON out ----

namespace {

std::string jsonOf(const TqValue* v, bool escape, bool indent) {
  if (!v) return "null";
  JsonEscapeStyle style = escape ? EscapeUnicode : EscapeKeepUtf8;
  return indent ? Value2FormatJson(v, style, true) : Value2Json(v, style, true);
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::string SuperValue::AsJSONString(bool compact) const { return jsonOf(val.get(), compact, !compact); }
std::string SuperValue::AsJSONStringEx(bool escapeNonAscii, bool indent) const {
  return jsonOf(val.get(), escapeNonAscii, indent);
}
Bytes SuperValue::AsJSONBytes(bool compact) const { return toBytes(AsJSONString(compact)); }
Bytes SuperValue::AsJSONBytesEx(bool escapeNonAscii, bool indent) const {
  return toBytes(AsJSONStringEx(escapeNonAscii, indent));
}

Error Value2File(const TqValue* v, const std::string& path, bool bom, bool escapeNonAscii, bool indent) {
  TqValuePtr hold(const_cast<TqValue*>(v));
  auto [f, err] = File::OpenFile(path, File::OpenWrite | File::OpenCreate | File::OpenTruncate, 0666);
  if (err) return err;
  Error first;
  if (bom) {
    static const uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};
    first = f->Write(kBom, sizeof kBom).second;
  }
  if (!first) {
    std::string out = jsonOf(v, escapeNonAscii, indent);
    first = f->WriteString(out).second;
  }
  Error cerr = f->Close();
  return first ? first : cerr;
}

Error SuperValue::SaveFile(const std::string& path, bool) const {
  return Value2File(val.get(), path, false, false, false);
}

Error SuperValue::SaveFile2(const std::string& path, bool, bool escapeNonAscii) const {
  return Value2File(val.get(), path, false, escapeNonAscii, false);
}

// ---- merging ----

void SuperValue::Merge(const SuperValue& other) const {
  if (!val || !other.val) return;
  TqValuePtr src = other.val;
  val->MergeWith(src.get(), [](std::string_view, TqValue* dst, TqValue* s) {
    bool objects = dst && s && dst->Type() == TypeObject && s->Type() == TypeObject;
    return objects ? MergeCombine : MergeReplace;
  });
}

void SuperValue::MergeWith(
    const SuperValue& other,
    const std::function<MergeOp(const std::string&, const SuperValue&, const SuperValue&)>& fn) const {
  if (!val || !other.val) return;
  TqValuePtr src = other.val;
  if (!fn) {
    val->MergeWith(src.get(), MergeFunc());
    return;
  }
  val->MergeWith(src.get(), [&fn](std::string_view path, TqValue* dst, TqValue* s) {
    return fn(std::string(path), SuperValue(dst), SuperValue(s));
  });
}

// ---- copying ----

namespace {

int64_t copyChildren(TqValuePtr dst, TqValuePtr src, bool deep) {
  if (!dst || !src) return 0;
  int64_t cnt = src->Count();
  // Read entry by entry: src may be dst itself.
  for (int64_t i = 0; i < cnt && i < src->Count(); ++i) {
    auto [k, v] = src->Items(i);
    std::string key(k);
    TqValuePtr child = !v ? TqValuePtr() : deep ? v->Clone(true) : TqValuePtr(v);
    dst->SetKeyValue(key, child);
  }
  return cnt;
}

}  // namespace

int64_t SuperValue::CopyFrom(const SuperValue& src) const { return copyChildren(val, src.val, true); }
int64_t SuperValue::CopyFromRef(const SuperValue& src) const { return copyChildren(val, src.val, false); }

int64_t SuperValue::CopyFromByFields(const SuperValue& src, std::string_view fields) const {
  if (!val || !src.val) return 0;
  TqValuePtr from = src.val;
  int64_t cnt = 0;
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string_view::npos) end = fields.size();
    std::string_view item = fields.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string target = utils::Trim(item.substr(0, eq));
    if (target.empty()) continue;
    std::string_view after = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    std::string source = after.empty() ? target : std::string(after);
    TqValuePtr child(from->ValueByName(source));
    if (!child) continue;
    val->SetKeyValue(target, child);
    ++cnt;
  }
  return cnt;
}

int64_t SuperValue::RemoveFields(std::string_view names) const {
  if (names.empty() || !val) return 0;
  TqValuePtr hold = val;
  int64_t cnt = 0;
  utils::RangeStringSep2(
      names,
      [&](int, std::string_view name) {
        if (!name.empty()) {
          if (hold->Type() == TypeObject) hold->RemoveKey(name);
          ++cnt;
        }
        return true;
      },
      U',', U';');
  return cnt;
}

void SuperValue::ChangeValueAsDateTimeString(std::string_view key) const {
  if (!val) return;
  Time t = AsDateTime(key, Time());
  SetKeyValue(key, Any(utils::DateTimeString2(t)));
}

SuperValue SuperValue::FindByChild(std::string_view path, const Any& v) const {
  if (!val) return SuperValue();
  TqValuePtr hold = val;
  PathKeys keys(path);
  for (int64_t i = 0; i < hold->Count(); ++i) {
    TqValuePtr child(hold->Items(i).second);
    const TqValue* at = child ? child->ValueByPath(keys.keys()) : nullptr;
    if (tqvalueEqV(at, v)) return SuperValue(child);
  }
  return SuperValue();
}

bool tqvalueEqV(const TqValue* n, const Any& v) {
  if (!n || v.IsNil()) return !n && v.IsNil();
  switch (v.kind()) {
    case Kind::Bool: return n->BoolDef(false) == v.Bool();
    case Kind::Float64: return n->DoubleDef(0) == v.Float();
    case Kind::Float32: return n->FloatDef(0) == static_cast<float>(v.Float());
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return n->IntDef(0) == v.Int();
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: return static_cast<uint64_t>(n->IntDef(0)) == v.Uint();
    case Kind::Time: return tqvalueToDateTime(n, Time()) == v.GetTime();
    case Kind::String: return n->StringDef({}) == v.Str();
    case Kind::Object: {
      auto* r = dynamic_cast<TqValueRef*>(v.Obj().get());
      if (!r) return false;
      const TqValuePtr& other = r->Node();
      return n->StringDef({}) == (other ? other->StringDef({}) : std::string());
    }
    default: return false;
  }
}

}  // namespace ephgate::value
