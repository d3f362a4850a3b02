#pragma once
// Internal helpers of the binary codecs (MessagePack, BSON): direct access to
// a node's storage, payload texts that are copies or views of one shared copy
// of the input, and key lookups that stay cheap while a large object fills.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "value/tree/cache.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

struct CodecAccess {
  // ---- reading a node ----
  static uint64_t Bits(const TqValue* n) { return n->u_.bits; }
  // The payload of a text, binary or extension node as stored.
  static std::string_view Payload(const TqValue* n) { return n->u_.text.view(); }
  static uint32_t EntryCount(const TqValue* n) { return n->DataType_ == TypeObject ? n->u_.obj.size : 0; }
  static const strkv& Entry(const TqValue* n, uint32_t i) { return n->u_.obj.data[i]; }
  static uint32_t ElemCount(const TqValue* n) { return n->DataType_ == TypeArray ? n->u_.arr.size : 0; }
  static const TqValue* Elem(const TqValue* n, uint32_t i) { return n->u_.arr.data[i]; }

  // ---- filling a node that is not one of the shared ones ----
  // Kind k (reset when it differs) with the bits.
  static void SetBits(TqValue* n, ValueType k, uint64_t bits) { n->setScalar(k, bits); }
  // Kind k (reset when it differs) with the payload t, which the node takes over.
  static void SetPayload(TqValue* n, ValueType k, Text t) { n->setText(k, t); }
  static void AppendElem(TqValue* n, TqValuePtr v) { n->appendElem(v.Release()); }

  class KeyIndex;
  // What SetKeyValue does, with a ready key text (taken over): an array takes
  // keys that read as integers as positions, any other kind becomes an object,
  // and a key already present has its value replaced in place.
  static void StoreKeyValue(TqValue* n, Text key, TqValuePtr v, KeyIndex& idx);
  // What SetKeyCached does, with a ready key text (taken over): the child under
  // the key, created from c or changed to kind k (a child of kind k is kept
  // with its content). The reference stays with the tree.
  static TqValue* KeyChild(TqValue* n, Text key, ValueType k, ValueCache* c, KeyIndex& idx);
  // What SetIndexCached does (n becomes an array; an index outside it
  // appends), except that a shared node at the index is replaced by a new one.
  static TqValue* IndexChild(TqValue* n, int64_t i, ValueType k, ValueCache* c);
};

// The first entry with a key in one object while a reader fills it; past a
// few entries a hash of the keys keeps every lookup constant, so a large or
// hostile document cannot make the read quadratic.
class CodecAccess::KeyIndex {
 public:
  // Position of the first entry of obj with the key, -1 when there is none.
  int64_t Find(const TqValue* obj, std::string_view key);
  void Clear() {
    map_.clear();
    indexed_ = 0;
    obj_ = nullptr;
  }

 private:
  static constexpr uint32_t kLinear = 16;
  std::unordered_multimap<size_t, uint32_t> map_;  // key hash -> position
  uint32_t indexed_ = 0;                           // entries of obj_ in map_
  const TqValue* obj_ = nullptr;
};

// The texts of one read: copies of input bytes, or in share mode views of one
// reference-counted copy of the whole input.
class InputTexts {
 public:
  InputTexts(std::span<const uint8_t> in, bool share);
  ~InputTexts();
  InputTexts(const InputTexts&) = delete;
  InputTexts& operator=(const InputTexts&) = delete;

  // The bytes to read (the shared copy in share mode).
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // A text of n bytes at p (p inside data()).
  Text Make(const uint8_t* p, size_t n) const;

 private:
  const uint8_t* data_;
  size_t size_;
  HeapBlob* blob_ = nullptr;
};

}  // namespace ephgate::value
