#include "value/binary/codec_access.h"

#include "value/tree/number_text.h"

#include <functional>

namespace ephgate::value {

int64_t CodecAccess::KeyIndex::Find(const TqValue* obj, std::string_view key) {
  uint32_t n = CodecAccess::EntryCount(obj);
  if (obj != obj_ || n < indexed_) {
    map_.clear();
    indexed_ = 0;
    obj_ = obj;
  }
  if (n <= kLinear) {
    for (uint32_t i = 0; i < n; ++i) {
      if (CodecAccess::Entry(obj, i).Key() == key) return i;
    }
    return -1;
  }
  std::hash<std::string_view> h;
  for (; indexed_ < n; ++indexed_) map_.emplace(h(CodecAccess::Entry(obj, indexed_).Key()), indexed_);
  int64_t best = -1;
  auto [it, end] = map_.equal_range(h(key));
  for (; it != end; ++it) {
    if ((best < 0 || it->second < best) && CodecAccess::Entry(obj, it->second).Key() == key) best = it->second;
  }
  return best;
}

void CodecAccess::StoreKeyValue(TqValue* n, Text key, TqValuePtr v, KeyIndex& idx) {
  if (n->DataType_ == TypeArray) {
    int64_t i;
    if (ParseInt64Fast(key.view(), i) == IntParse::Ok && i != -1) {
      key.Release();
      n->SetIndexValue(i, v);
      return;
    }
  }
  n->touch();
  if (n->DataType_ != TypeObject) {
    n->Reset(TypeObject);
    idx.Clear();
  }
  int64_t at = idx.Find(n, key.view());
  if (at >= 0) {
    key.Release();
    TqValue*& slot = n->u_.obj.data[at].V;
    TqValue* old = slot;
    slot = v.Release();
    if (old) old->decRef();
    return;
  }
  n->appendEntry(key, v.Release());
}

TqValue* CodecAccess::KeyChild(TqValue* n, Text key, ValueType k, ValueCache* c, KeyIndex& idx) {
  if (n->DataType_ == TypeArray) {
    int64_t i;
    if (ParseInt64Fast(key.view(), i) == IntParse::Ok && i != -1) {
      key.Release();
      return IndexChild(n, i, k, n->ValueCache());
    }
  }
  n->touch();
  if (n->DataType_ != TypeObject) {
    n->Reset(TypeObject);
    idx.Clear();
  }
  int64_t at = idx.Find(n, key.view());
  if (at < 0) {
    TqValue* x = getValueRaw(c, k);
    n->appendEntry(key, x);
    return x;
  }
  key.Release();
  TqValue*& child = n->u_.obj.data[at].V;
  if (!child || child->ReadOnly()) {
    child = getValueRaw(c, k);  // the shared nodes are not counted
    return child;
  }
  if (child->DataType_ != k) child->Reset(k);
  return child;
}

TqValue* CodecAccess::IndexChild(TqValue* n, int64_t i, ValueType k, ValueCache* c) {
  n->touch();
  if (n->DataType_ != TypeArray) n->Reset(TypeArray);
  auto& a = n->u_.arr;
  if (i < 0 || i >= int64_t{a.size}) {
    TqValue* x = getValueRaw(c, k);
    n->appendElem(x);
    return x;
  }
  TqValue*& e = a.data[i];
  if (!e || e->ReadOnly()) {
    e = getValueRaw(c, k);  // the shared nodes are not counted
    return e;
  }
  if (e->DataType_ != k) e->Reset(k);
  return e;
}

InputTexts::InputTexts(std::span<const uint8_t> in, bool share) : data_(in.data()), size_(in.size()) {
  if (share && !in.empty()) {
    blob_ = HeapBlob::Make(reinterpret_cast<const char*>(in.data()), in.size());
    data_ = reinterpret_cast<const uint8_t*>(blob_->data());
  }
}

InputTexts::~InputTexts() {
  if (blob_) blob_->Unref();
}

Text InputTexts::Make(const uint8_t* p, size_t n) const {
  const char* s = reinterpret_cast<const char*>(p);
  if (n <= Text::kInlineMax) return Text::Inline(s, n);
  if (blob_ && n <= UINT32_MAX) return Text::Counted(s, n, blob_);
  return Text::Copy(std::string_view(s, n));
}

}  // namespace ephgate::value
