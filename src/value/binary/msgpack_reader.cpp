#include "value/binary/msgpack_reader.h"

#include <bit>

#include "base/format.h"
#include "value/binary/codec_access.h"
#include "value/binary/errors.h"

namespace ephgate::value {

namespace {

constexpr int64_t kNsPerSec = 1000000000;

uint64_t loadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One value as read from its code and header: a scalar with its content, or a
// map or array with its count (the entries follow).
struct Item {
  enum Kind : uint8_t { Int, Float, Double, Str, Bin, Ext, Time, Null, True, False, Map, Array };
  Kind kind = Null;
  uint64_t bits = 0;              // Int, Float, Double
  const uint8_t* data = nullptr;  // Str, Bin, Ext (type byte, then the data)
  size_t len = 0;
  int64_t sec = 0;     // Time
  int64_t nsec = 0;    // Time: the nanosecond field, which may exceed a second
  uint32_t count = 0;  // Map, Array
};

class MsgPackParser {
 public:
  MsgPackParser(const InputTexts& in, ValueCache* cache)
      : p_(in.data()), end_(in.data() + in.size()), in_(in), cache_(cache) {}

  Error err;

  // The first value of the input into n (already cleared); false on error.
  bool parseMsgPack2Value(TqValue* n) {
    uint8_t code = *p_++;
    Item it;
    if (!item(code, it)) return false;
    switch (it.kind) {
      case Item::Map: {
        CodecAccess::KeyIndex idx;
        return parseMsgPackObject(n, it.count, idx);
      }
      case Item::Array:
        if (it.count == 0) return true;
        n->Reset(TypeArray);
        return parseMsgPackArray(n, it.count);
      case Item::Time: {
        Time t = Time::Unix(it.sec, it.nsec);
        n->Reset(TypeDouble);
        n->SetDouble(Time2DelphiTime(t));
        return true;
      }
      case Item::Null: n->Reset(TypeNull); return true;
      case Item::True: n->Reset(TypeTrue); return true;
      case Item::False: n->Reset(TypeFalse); return true;
      default:
        n->Reset(kindOf(it));
        fill(n, it);
        return true;
    }
  }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool fail(const Error& e) {
    err = e;
    return false;
  }

  // n big-endian bytes; false (no error set) when the input is shorter.
  bool number(size_t n, uint64_t& v) {
    if (left() < n) return false;
    v = loadBE(p_, n);
    p_ += n;
    return true;
  }

  // Length of a str or bin header (fixstr: from the code).
  bool parseLen(uint8_t code, uint64_t& len) {
    MsgPackCode c{code};
    if (c.IsFixedStr()) {
      len = code & 0x1f;
      return true;
    }
    switch (code) {
      case 0xd9:
      case 0xc4: return number(1, len);
      case 0xda:
      case 0xc5: return number(2, len);
      case 0xdb:
      case 0xc6: return number(4, len);
      default: return false;
    }
  }

  // Data length of an extension header (fixext: from the code).
  bool parseExtLen(uint8_t code, uint64_t& len) {
    switch (code) {
      case 0xd4: len = 1; return true;
      case 0xd5: len = 2; return true;
      case 0xd6: len = 4; return true;
      case 0xd7: len = 8; return true;
      case 0xd8: len = 16; return true;
      case 0xc7: return number(1, len) || fail(ErrMsgpackInteger);
      case 0xc8: return number(2, len) || fail(ErrMsgpackInteger);
      case 0xc9: return number(4, len) || fail(ErrMsgpackInteger);
      default: return fail(Errorf("msgpack: invalid code=%x decoding ext length", code));
    }
  }

  bool parseMapLen(uint8_t code, uint32_t& count) {
    uint64_t v;
    if (code >= 0x80 && code <= 0x8f) {
      v = code & 0x0f;
    } else if (code == 0xde || code == 0xdf) {
      if (!number(code == 0xde ? 2 : 4, v)) return fail(ErrMsgpackObjectLength);
    } else {
      return fail(ErrMsgpackCode);
    }
    count = static_cast<uint32_t>(v);
    return true;
  }

  bool parseArrLen(uint8_t code, uint32_t& count) {
    uint64_t v;
    if (code >= 0x90 && code <= 0x9f) {
      v = code & 0x0f;
    } else if (code == 0xdc || code == 0xdd) {
      if (!number(code == 0xdc ? 2 : 4, v)) return fail(ErrMsgpackInteger);
    } else {
      return fail(ErrMsgpackCode);
    }
    count = static_cast<uint32_t>(v);
    return true;
  }

  // A text after a str code, or a key after a str or bin code.
  bool parseString(uint8_t code, const uint8_t*& data, size_t& len) {
    MsgPackCode c{code};
    uint64_t n;
    if (!(c.IsStr() || c.IsBin()) || !parseLen(code, n)) return fail(ErrMsgpackObjectLength);
    if (n > left()) {
      return fail(Errorf("msgpack: string data truncated,totalen=%d,realLen=%d", n, static_cast<uint64_t>(left())));
    }
    data = p_;
    len = static_cast<size_t>(n);
    p_ += n;
    return true;
  }

  // The code's value up to its entries.
  bool item(uint8_t code, Item& it) {
    MsgPackCode c{code};
    if (code <= 0x7f) {
      it.kind = Item::Int;
      it.bits = code;
      return true;
    }
    if (code >= 0xe0) {
      it.kind = Item::Int;
      it.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(code)));
      return true;
    }
    if (c.IsMap()) {
      it.kind = Item::Map;
      return parseMapLen(code, it.count);
    }
    if (c.IsArray()) {
      it.kind = Item::Array;
      return parseArrLen(code, it.count);
    }
    if (c.IsStr()) {
      it.kind = Item::Str;
      return parseString(code, it.data, it.len);
    }
    if (c.IsBin()) {
      uint64_t n;
      if (!parseLen(code, n)) return fail(ErrMsgpackInteger);
      if (n > left()) {
        return fail(Errorf("msgpack: binay data truncated,totalen=%d,realLen=%d", n, static_cast<uint64_t>(left())));
      }
      it.kind = Item::Bin;
      it.data = p_;
      it.len = static_cast<size_t>(n);
      p_ += n;
      return true;
    }
    if (c.IsExt()) return ext(code, it);
    uint64_t v;
    switch (code) {
      case 0xc0: it.kind = Item::Null; return true;
      case 0xc2: it.kind = Item::False; return true;
      case 0xc3: it.kind = Item::True; return true;
      case 0xca: it.kind = Item::Float; return number(4, it.bits) || fail(ErrMsgpackInteger);
      case 0xcb: it.kind = Item::Double; return number(8, it.bits) || fail(ErrMsgpackInteger);
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: it.kind = Item::Int; return number(size_t{1} << (code - 0xcc), it.bits) || fail(ErrMsgpackInteger);
      case 0xd0:
        if (!number(1, v)) return fail(ErrMsgpackInteger);
        it.kind = Item::Int;
        it.bits = static_cast<uint64_t>(int64_t{static_cast<int8_t>(v)});
        return true;
      case 0xd1:
        if (!number(2, v)) return fail(ErrMsgpackInteger);
        it.kind = Item::Int;
        it.bits = static_cast<uint64_t>(int64_t{static_cast<int16_t>(v)});
        return true;
      case 0xd2:
        if (!number(4, v)) return fail(ErrMsgpackInteger);
        it.kind = Item::Int;
        it.bits = static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)});
        return true;
      case 0xd3: it.kind = Item::Int; return number(8, it.bits) || fail(ErrMsgpackInteger);
      default:  // 0xc1, never used
        return fail(ErrMsgpackCode);
    }
  }

  bool ext(uint8_t code, Item& it) {
    uint64_t n;
    if (!parseExtLen(code, n)) return false;
    if (left() < 1 || n > left() - 1) {
      return fail(Errorf("msgpack: binay data truncated,totalen=%d,realLen=%d", n, static_cast<uint64_t>(left())));
    }
    const uint8_t* type = p_;
    const uint8_t* d = p_ + 1;
    p_ += n + 1;
    it.kind = Item::Ext;
    it.data = type;
    it.len = static_cast<size_t>(n) + 1;
    if (!MsgPackCode{code}.IsTime(static_cast<int8_t>(*type))) return true;
    if (code == 0xd6) {
      it.sec = static_cast<int64_t>(loadBE(d, 4));
      it.nsec = 0;
    } else if (code == 0xd7) {
      uint64_t w = loadBE(d, 8);
      it.nsec = static_cast<int64_t>(w >> 34);
      it.sec = static_cast<int64_t>(w & ((uint64_t{1} << 34) - 1));
    } else if (n == 12) {
      it.nsec = static_cast<int64_t>(loadBE(d, 4));
      it.sec = static_cast<int64_t>(loadBE(d + 4, 8));
    } else {
      return true;  // not a timestamp layout: a plain extension
    }
    it.kind = Item::Time;
    return true;
  }

  static ValueType kindOf(const Item& it) {
    switch (it.kind) {
      case Item::Int: return TypeInt;
      case Item::Float: return TypeFloat;
      case Item::Double: return TypeDouble;
      case Item::Str: return TypeString;
      case Item::Bin: return TypeBinary;
      case Item::Time: return TypeDateTime;
      default: return TypeExtension;
    }
  }

  // Stores a scalar item into n (of the item's kind).
  void fill(TqValue* n, const Item& it) {
    ValueType k = kindOf(it);
    switch (it.kind) {
      case Item::Int:
      case Item::Float:
      case Item::Double: CodecAccess::SetBits(n, k, it.bits); break;
      default: CodecAccess::SetPayload(n, k, in_.Make(it.data, it.len)); break;
    }
  }

  // Unix nanoseconds of a timestamp, false when they do not fit in 64 bits.
  static bool timeNs(const Item& it, int64_t& ns) {
    __int128 v = static_cast<__int128>(it.sec) * kNsPerSec + it.nsec;
    if (v < INT64_MIN || v > INT64_MAX) return false;
    ns = static_cast<int64_t>(v);
    return true;
  }

  // A nested value as a new node; none on error.
  TqValuePtr parseMsgPackValue() {
    if (p_ == end_) {
      fail(ErrMsgpackReadCode);
      return {};
    }
    uint8_t code = *p_++;
    Item it;
    if (!item(code, it)) return {};
    switch (it.kind) {
      case Item::Null: return TqValuePtr(SharedNull());
      case Item::True: return TqValuePtr(SharedTrue());
      case Item::False: return TqValuePtr(SharedFalse());
      case Item::Map: {
        TqValuePtr obj = getValue(cache_, TypeObject);
        CodecAccess::KeyIndex idx;
        if (!enter() || !parseMsgPackObject(obj.get(), it.count, idx)) return {};
        --depth_;
        return obj;
      }
      case Item::Array: {
        TqValuePtr arr = getValue(cache_, TypeArray);
        if (!enter() || !parseMsgPackArray(arr.get(), it.count)) return {};
        --depth_;
        return arr;
      }
      case Item::Time: {
        int64_t ns;
        if (timeNs(it, ns)) {
          TqValuePtr n = getValue(cache_, TypeDateTime);
          CodecAccess::SetBits(n.get(), TypeDateTime, static_cast<uint64_t>(ns));
          return n;
        }
        it.kind = Item::Ext;  // beyond the node's range: kept as it came
        break;
      }
      default: break;
    }
    TqValuePtr n = getValue(cache_, kindOf(it));
    fill(n.get(), it);
    return n;
  }

  bool enter() {
    if (++depth_ > kMaxMsgPackDepth) return fail(ErrMsgpackTooDeep);
    return true;
  }

  // count key/value pairs into n.
  bool parseMsgPackObject(TqValue* n, uint32_t count, CodecAccess::KeyIndex& idx) {
    for (uint32_t i = 0; i < count; ++i) {
      if (p_ == end_) return fail(ErrMsgpackReadCode);
      uint8_t code = *p_++;
      if (i == 0 && !MsgPackCode{code}.IsStr()) return fail(ErrMsgpackMapKey);
      const uint8_t* k;
      size_t klen;
      if (!parseString(code, k, klen)) return false;
      TqValuePtr v = parseMsgPackValue();
      if (!v) return false;
      CodecAccess::StoreKeyValue(n, in_.Make(k, klen), std::move(v), idx);
    }
    return true;
  }

  bool parseMsgPackArray(TqValue* n, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      TqValuePtr v = parseMsgPackValue();
      if (!v) return false;
      CodecAccess::AppendElem(n, std::move(v));
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const InputTexts& in_;
  ValueCache* cache_;
  int depth_ = 1;  // the top level
};

}  // namespace

Error TqValue::LoadFromMsgPack(std::span<const uint8_t> data, bool share) {
  if (ReadOnly()) return ErrReadOnlyValue;
  Clear();
  if (data.empty()) return Error();
  InputTexts in(data, share);
  MsgPackParser p(in, ValueCache());
  if (!p.parseMsgPack2Value(this)) return p.err;
  return Error();
}

}  // namespace ephgate::value
