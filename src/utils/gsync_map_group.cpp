#include "utils/gsync_map_group.h"

#include <cfloat>
#include <cmath>

#include "base/format.h"
#include "utils/convert.h"
#include "utils/safe_sort.h"
#include "utils/text.h"

namespace ephgate::utils {

namespace {

template <class I>
const I* capability(const Any& v) {
  if (v.kind() != Kind::Object) return nullptr;
  return dynamic_cast<const I*>(v.Obj().get());
}

bool isNaN(const Any& v) { return v.IsFloat() && std::isnan(v.Float()); }

// double to float without leaving the float range (which would be undefined).
float narrow(double d) {
  if (std::isnan(d)) return NAN;
  if (d > double(FLT_MAX)) return INFINITY;
  if (d < -double(FLT_MAX)) return -INFINITY;
  return float(d);
}

}  // namespace

bool CompareLess(const Any& a, const Any& b) {
  if (const auto* c = capability<ICompareLess>(a)) return c->CompareLess(b);
  if (const auto* c = capability<ICompareLess>(b)) return !c->CompareLess(a);
  if (isNaN(a) || isNaN(b)) return false;
  switch (a.kind()) {
    case Kind::Int:
    case Kind::Int64: return a.Int() < GetInt64Value(b, 0);
    case Kind::Float32: return narrow(a.Float()) < narrow(GetFloat64Value(b, 0));
    case Kind::Float64: return a.Float() < GetFloat64Value(b, 0);
    default: return ToText(a) < ToText(b);
  }
}

bool TrySearchVal(const Any& v, const Any& search) {
  if (const auto* s = capability<ISearchVal>(v)) return s->SearchVal(search);
  return true;
}

int SliceIndex(const AnyList& list, const Any& v) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == v) return int(i);
  }
  return -1;
}

int SliceIndex(const Any& list, const Any& v) {
  if (const AnyList* l = list.TryList()) return SliceIndex(*l, v);
  if (const Bytes* b = list.TryBytes()) {
    if (v.kind() != Kind::Uint8) return -1;
    for (size_t i = 0; i < b->size(); ++i) {
      if ((*b)[i] == v.Uint()) return int(i);
    }
  }
  return -1;
}

// ---- GSyncMapGroup ----------------------------------------------------------

int32_t GSyncMapGroup::AsInt32(const Any& k, int32_t def) {
  auto [v, ok] = storeMap_.Load(k);
  return ok ? GetInt32Value(v, def) : def;
}

std::string GSyncMapGroup::AsString(const Any& k, const std::string& def) {
  auto [v, ok] = storeMap_.Load(k);
  return ok ? GetStrValue(v, def) : def;
}

void GSyncMapGroup::BatchSetFromStr(std::string_view s) {
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(';', start);
    const std::string_view piece =
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto [key, value] = Split2Str(piece, "=");
    storeMap_.Store(Any(std::move(key)), Any(std::move(value)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void GSyncMapGroup::Clear() {
  storeMap_.Range([this](const Any& k, const Any&) {
    storeMap_.Delete(k);
    return true;
  });
}

bool GSyncMapGroup::Contain(const Any& k) { return storeMap_.Load(k).second; }

int64_t GSyncMapGroup::Count() { return SyncMapLength(storeMap_); }

int64_t GSyncMapGroup::CountFunc(const KVFilter& fn) {
  int64_t n = 0;
  storeMap_.Range([&](const Any& k, const Any& v) {
    if (fn(k, v)) ++n;
    return true;
  });
  return n;
}

AnyList GSyncMapGroup::FilterAndSort(const Any& search) {
  AnyList out;
  out.reserve(size_t(Count()));
  storeMap_.Range([&](const Any&, const Any& v) {
    if (search.IsNil() || TrySearchVal(v, search)) out.push_back(v);
    return true;
  });
  SafeSort(out, CompareLess);
  return out;
}

void GSyncMapGroup::FilterAndSortRange(const Any& search, const std::function<bool(int index, const Any& v)>& fn) {
  const AnyList l = FilterAndSort(search);
  for (size_t i = 0; i < l.size(); ++i) {
    if (!fn(int(i), l[i])) break;
  }
}

Any GSyncMapGroup::Get(const Any& k, const Any& def) {
  auto [v, ok] = storeMap_.Load(k);
  return ok ? std::move(v) : def;
}

AnyList GSyncMapGroup::List() { return ListEx(nullptr, nullptr); }

AnyList GSyncMapGroup::ListEx(const KVFilter& filter, const Less& less) {
  AnyList out;
  out.reserve(size_t(Count()));
  storeMap_.Range([&](const Any& k, const Any& v) {
    if (!filter || filter(k, v)) out.push_back(v);
    return true;
  });
  if (less) SafeSort(out, less);
  return out;
}

void GSyncMapGroup::ListRangeV2(const KVFilter& filter, const KVLess& less, const KVVisit& fn) {
  std::vector<std::pair<Any, Any>> kvs;
  kvs.reserve(size_t(Count()));
  storeMap_.Range([&](const Any& k, const Any& v) {
    if (!filter || filter(k, v)) kvs.emplace_back(k, v);
    return true;
  });
  if (less) {
    SafeSort(kvs, [&](const std::pair<Any, Any>& a, const std::pair<Any, Any>& b) {
      return less(a.first, a.second, b.first, b.second);
    });
  }
  for (const auto& [k, v] : kvs) {
    if (!fn(k, v)) break;
  }
}

AnyList GSyncMapGroup::ListSorted(const Less& less) { return ListEx(nullptr, less); }

std::pair<Any, bool> GSyncMapGroup::LoadOrStore(const Any& k, Any v) { return storeMap_.LoadOrStore(k, std::move(v)); }

Any GSyncMapGroup::LoadOrStoreFunc(const Any& k, const std::function<Any()>& make,
                                   const std::function<void(const Any&)>& discard) {
  return LoadOrStoreFunc2(k, make, discard).first;
}

std::pair<Any, bool> GSyncMapGroup::LoadOrStoreFunc2(const Any& k, const std::function<Any()>& make,
                                                     const std::function<void(const Any&)>& discard) {
  if (auto [v, ok] = storeMap_.Load(k); ok) return {std::move(v), true};
  Any fresh = make ? make() : Any();
  auto res = storeMap_.LoadOrStore(k, fresh);
  if (res.second && discard) discard(fresh);
  return res;
}

Any GSyncMapGroup::PickFirst(const KVFilter& filter, const Less& less) {
  AnyList l = ListEx(filter, less);
  return l.empty() ? Any() : std::move(l.front());
}

void GSyncMapGroup::Range(const KVVisit& fn) { storeMap_.Range(fn); }

void GSyncMapGroup::Remove(const Any& k) { storeMap_.Delete(k); }

std::pair<Any, bool> GSyncMapGroup::RemoveAndGet(const Any& k) { return storeMap_.LoadAndDelete(k); }

bool GSyncMapGroup::RemoveEx(const Any& k) { return storeMap_.Remove(k); }

void GSyncMapGroup::Set(const Any& k, Any v) { storeMap_.Store(k, std::move(v)); }

void GSyncMapGroup::Store(const Any& k, Any v) { storeMap_.Store(k, std::move(v)); }

namespace {
std::string joinTexts(const AnyList& l, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& v : l) {
    const std::string* s = v.TryStr();
    if (!s) continue;
    if (!first) out.append(sep);
    out.append(*s);
    first = false;
  }
  return out;
}
}  // namespace

std::string GSyncMapGroup::ValAsString(std::string_view sep, const KVFilter& filter, const Less& less) {
  return joinTexts(ListEx(filter, less), sep);
}

std::string GSyncMapGroup::ValAsString2(std::string_view sep, const KVFilter& filter, int order) {
  KVFilter texts = [&filter](const Any& k, const Any& v) { return v.IsString() && (!filter || filter(k, v)); };
  Less less;
  if (order == 0) {
    less = [](const Any& a, const Any& b) { return a.Str() < b.Str(); };
  } else {
    less = [](const Any& a, const Any& b) { return a.Str() > b.Str(); };
  }
  return joinTexts(ListEx(texts, less), sep);
}

// ---- GSyncMap ---------------------------------------------------------------

GSyncMapGroupPtr GSyncMap::CheckGetGroup(const Any& key) {
  if (auto [v, ok] = groups_.Load(key); ok) {
    if (auto g = v.ObjAs<GSyncMapGroup>()) return g;
  }
  auto fresh = std::make_shared<GSyncMapGroup>();
  auto [v, loaded] = groups_.LoadOrStore(key, Any(fresh));
  if (auto g = v.ObjAs<GSyncMapGroup>()) return g;
  return fresh;
}

}  // namespace ephgate::utils
