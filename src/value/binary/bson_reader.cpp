#include "value/binary/bson_reader.h"

#include <cstring>

#include "value/binary/codec_access.h"
#include "value/binary/errors.h"
#include "value/tree/number_text.h"

namespace ephgate::value {

namespace {

uint64_t loadLE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

int32_t loadI32(const uint8_t* p) { return static_cast<int32_t>(static_cast<uint32_t>(loadLE(p, 4))); }

// A scalar element's content, checked before anything is stored.
struct Scalar {
  ValueType kind = TypeNull;
  uint8_t ext = 0;
  uint64_t bits = 0;
  const uint8_t* data = nullptr;  // texts and payloads
  size_t len = 0;
};

class BsonParser {
 public:
  BsonParser(const InputTexts& in, ValueCache* cache) : in_(in), cache_(cache) {}

  Error err;

  // The document at d (avail bytes up to the end of what encloses it) into
  // target; its declared size in size.
  bool parseBsonDocument(const uint8_t* d, size_t avail, TqValue* target, bool array, size_t& size) {
    if (!header(d, avail, size)) return false;
    if (++depth_ > kMaxBsonDepth) return fail(ErrBsonTooDeep);
    CodecAccess::KeyIndex idx;
    size_t pos = 4;
    for (;;) {
      if (pos == size || (pos == size - 1 && d[pos] == 0)) break;
      uint8_t type = d[pos];
      const uint8_t* name = d + pos + 1;
      const void* nul = std::memchr(name, 0, size - pos - 1);
      if (!nul) return fail(ErrBsonFormat);
      size_t nlen = static_cast<size_t>(static_cast<const uint8_t*>(nul) - name);
      size_t vpos = pos + 1 + nlen + 1;
      const uint8_t* v = d + vpos;
      size_t vavail = size - vpos;
      int64_t index = -1;
      if (array) {
        std::string_view ns(reinterpret_cast<const char*>(name), nlen);
        if (ParseInt64Fast(ns, index) != IntParse::Ok || index == -1) return fail(ErrBsonArrayIndex);
      }
      if (type == 0x03 || type == 0x04) {
        ValueType k = type == 0x03 ? TypeObject : TypeArray;
        size_t csize;
        if (!header(v, vavail, csize)) return false;
        TqValue* child = array ? CodecAccess::IndexChild(target, index, k, cache_)
                               : CodecAccess::KeyChild(target, in_.Make(name, nlen), k, cache_, idx);
        if (!parseBsonDocument(v, vavail, child, type == 0x04, csize)) return false;
        pos = vpos + csize;
        continue;
      }
      Scalar s;
      size_t used;
      if (!parseValue(type, v, vavail, s, used)) return false;
      TqValue* child = array ? CodecAccess::IndexChild(target, index, TypeNull, cache_)
                             : CodecAccess::KeyChild(target, in_.Make(name, nlen), TypeNull, cache_, idx);
      fill(child, s);
      pos = vpos + used;
    }
    --depth_;
    return true;
  }

 private:
  bool fail(const Error& e) {
    err = e;
    return false;
  }

  // The declared size of the document at d, which must lie within avail bytes.
  bool header(const uint8_t* d, size_t avail, size_t& size) {
    if (avail < 5) return fail(ErrBsonDocumentSize);
    int32_t n = loadI32(d);
    if (n < 5 || static_cast<size_t>(n) > avail) return fail(ErrBsonDocumentSize);
    size = static_cast<size_t>(n);
    return true;
  }

  // The value bytes of a scalar element (avail bytes left in its document).
  bool parseValue(uint8_t type, const uint8_t* v, size_t avail, Scalar& s, size_t& used) {
    auto fixed = [&](size_t n) {
      if (avail < n) return false;
      used = n;
      return true;
    };
    switch (type) {
      case 0x01:
        if (!fixed(8)) return fail(ErrBsonFormat);
        s.kind = TypeDouble;
        s.bits = loadLE(v, 8);
        return true;
      case 0x02: {
        if (avail < 4) return fail(ErrBsonFormat);
        int32_t l = loadI32(v);
        if (l <= 0 || static_cast<size_t>(l) > avail - 4) return fail(ErrBsonFormat);
        s.kind = TypeString;
        s.data = v + 4;
        s.len = static_cast<size_t>(l) - 1;  // the closing byte is not part of the text
        used = 4 + static_cast<size_t>(l);
        return true;
      }
      case 0x05: {
        if (avail < 5) return fail(ErrBsonFormat);
        int32_t n = loadI32(v);
        if (n < 0 || static_cast<size_t>(n) > avail - 5) return fail(ErrBsonFormat);
        if (v[4] == 0x02) {
          // Old binary: the data carries its own length.
          if (avail < 9) return fail(ErrBsonFormat);
          int32_t inner = loadI32(v + 5);
          if (inner < 0 || static_cast<size_t>(inner) > avail - 9) return fail(ErrBsonFormat);
          s.kind = TypeBinary;
          s.data = v + 9;
          s.len = static_cast<size_t>(inner);
          used = 9 + s.len;
          return true;
        }
        s.kind = TypeExtension;
        s.ext = 5;
        s.data = v + 4;  // sub-type, then the data
        s.len = static_cast<size_t>(n) + 1;
        used = 5 + static_cast<size_t>(n);
        return true;
      }
      case 0x07:
        if (!fixed(12)) return fail(ErrBsonFormat);
        s.kind = TypeBinary;
        s.ext = 7;
        s.data = v;
        s.len = 12;
        return true;
      case 0x08:
        if (!fixed(1)) return fail(ErrBsonFormat);
        s.kind = v[0] == 0x01 ? TypeTrue : TypeFalse;
        return true;
      case 0x09: {
        if (!fixed(8)) return fail(ErrBsonFormat);
        int64_t ms = static_cast<int64_t>(loadLE(v, 8));
        int64_t ns;
        if (__builtin_mul_overflow(ms, int64_t{1000000}, &ns)) ns = ms < 0 ? INT64_MIN : INT64_MAX;
        s.kind = TypeDateTime;
        s.bits = static_cast<uint64_t>(ns);
        return true;
      }
      case 0x06:
      case 0x0A:
      case 0x7F:
      case 0xFF:
        used = 0;
        s.kind = TypeNull;
        return true;
      case 0x10:
        if (!fixed(4)) return fail(ErrBsonFormat);
        s.kind = TypeInt;
        s.bits = static_cast<uint64_t>(int64_t{loadI32(v)});
        return true;
      case 0x11:
      case 0x12:
        if (!fixed(8)) return fail(ErrBsonFormat);
        s.kind = TypeInt;
        s.ext = type == 0x11 ? 17 : 0;
        s.bits = loadLE(v, 8);
        return true;
      case 0x13:
        if (!fixed(16)) return fail(ErrBsonFormat);
        s.kind = TypeBinary;
        s.ext = 19;
        s.data = v;
        s.len = 16;
        return true;
      default:  // types without a reading here: their bytes cannot be skipped safely
        return fail(ErrBsonFormat);
    }
  }

  // Stores a scalar into the fresh (null) child.
  void fill(TqValue* child, const Scalar& s) {
    if (child->ReadOnly()) return;
    switch (s.kind) {
      case TypeNull: return;
      case TypeTrue:
      case TypeFalse: child->Reset(s.kind); return;
      case TypeString:
      case TypeBinary:
      case TypeExtension: CodecAccess::SetPayload(child, s.kind, in_.Make(s.data, s.len)); break;
      default: CodecAccess::SetBits(child, s.kind, s.bits); break;
    }
    child->SetExtTypeTag(s.ext);
  }

  const InputTexts& in_;
  ValueCache* cache_;
  int depth_ = 0;
};

}  // namespace

Error TqValue::LoadFromBson(std::span<const uint8_t> data, bool share) {
  if (ReadOnly()) return ErrReadOnlyValue;
  Clear();
  if (data.empty()) return Error();
  InputTexts in(data, share);
  BsonParser p(in, ValueCache());
  size_t size;
  if (!p.parseBsonDocument(in.data(), in.size(), this, false, size)) return p.err;
  return Error();
}

}  // namespace ephgate::value
