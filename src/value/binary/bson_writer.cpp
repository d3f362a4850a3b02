#include "value/binary/bson_writer.h"

#include <bit>
#include <string>

#include "value/binary/codec_access.h"
#include "value/tree/internal.h"

namespace ephgate::value {

namespace {

constexpr int64_t kNsPerMs = 1000000;

void putLittI64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putLittI32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putBytes(Bytes& out, std::string_view b) { out.insert(out.end(), b.begin(), b.end()); }

bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// How a binary or extension node is written: as ObjectId, Decimal128, binary
// data whose payload begins with its sub-type, or generic binary data.
enum class BinForm { ObjectId, Decimal, SubTyped, Generic };

BinForm binForm(const TqValue* v) {
  size_t n = CodecAccess::Payload(v).size();
  if (v->Type() == TypeBinary) {
    if (v->ExtType() == 7 && n == 12) return BinForm::ObjectId;
    if (v->ExtType() == 19 && n == 16) return BinForm::Decimal;
    return BinForm::Generic;
  }
  return v->ExtType() == 5 && n > 0 ? BinForm::SubTyped : BinForm::Generic;
}

uint8_t writeBsonElementType(const TqValue* v) {
  if (!v) return 0x0A;
  switch (v->Type()) {
    case TypeObject: return 0x03;
    case TypeArray: return 0x04;
    case TypeInt: {
      if (v->ExtType() == 17) return 0x11;
      return fitsInt32(static_cast<int64_t>(CodecAccess::Bits(v))) ? 0x10 : 0x12;
    }
    case TypeFloat:
    case TypeDouble:
    case TypeNaN:
    case TypeInf: return 0x01;
    case TypeDateTime: return 0x09;
    case TypeBinary:
    case TypeExtension:
      switch (binForm(v)) {
        case BinForm::ObjectId: return 0x07;
        case BinForm::Decimal: return 0x13;
        default: return 0x05;
      }
    case TypeTrue:
    case TypeFalse: return 0x08;
    case TypeString:
    case TypeRawString: return 0x02;
    default: return 0x0A;
  }
}

void writeSimpleBsonValue(Bytes& out, const TqValue* v) {
  switch (v->Type()) {
    case TypeString:
    case TypeRawString: {
      std::string_view s = v->StrView();
      putLittI32(out, static_cast<uint32_t>(s.size() + 1));
      putBytes(out, s);
      out.push_back(0);
      return;
    }
    case TypeInt: {
      uint64_t b = CodecAccess::Bits(v);
      if (v->ExtType() != 17 && fitsInt32(static_cast<int64_t>(b))) {
        putLittI32(out, static_cast<uint32_t>(b));
      } else {
        putLittI64(out, b);
      }
      return;
    }
    case TypeFloat: putLittI64(out, std::bit_cast<uint64_t>(static_cast<double>(v->Float()))); return;
    case TypeDouble: putLittI64(out, CodecAccess::Bits(v)); return;
    case TypeNaN: putLittI64(out, 0x7ff8000000000000ULL); return;
    case TypeInf: putLittI64(out, 0x7ff0000000000000ULL); return;
    case TypeDateTime:
      putLittI64(out, static_cast<uint64_t>(static_cast<int64_t>(CodecAccess::Bits(v)) / kNsPerMs));
      return;
    case TypeBinary:
    case TypeExtension: {
      std::string_view p = CodecAccess::Payload(v);
      switch (binForm(v)) {
        case BinForm::ObjectId:
        case BinForm::Decimal: putBytes(out, p); return;
        case BinForm::SubTyped:
          putLittI32(out, static_cast<uint32_t>(p.size() - 1));
          putBytes(out, p);
          return;
        case BinForm::Generic:
          putLittI32(out, static_cast<uint32_t>(p.size()));
          out.push_back(0x00);
          putBytes(out, p);
          return;
      }
      return;
    }
    case TypeTrue: out.push_back(0x01); return;
    case TypeFalse: out.push_back(0x00); return;
    default: return;
  }
}

void writeDocument(Bytes& out, const TqValue* v, int depth);

void writeElement(Bytes& out, std::string_view name, const TqValue* v, int depth) {
  out.push_back(writeBsonElementType(v));
  // A name ends at its first 0x00.
  size_t nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  putBytes(out, name);
  out.push_back(0);
  if (!v) return;
  if (v->Type() == TypeObject || v->Type() == TypeArray) {
    writeDocument(out, v, depth + 1);
  } else {
    writeSimpleBsonValue(out, v);
  }
}

// An object as a document, an array as an array document.
void writeDocument(Bytes& out, const TqValue* v, int depth) {
  if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
  size_t start = out.size();
  out.insert(out.end(), 4, 0);
  if (v->Type() == TypeObject) {
    uint32_t n = CodecAccess::EntryCount(v);
    for (uint32_t i = 0; i < n; ++i) {
      const strkv& e = CodecAccess::Entry(v, i);
      writeElement(out, e.Key(), e.V, depth);
    }
  } else {
    uint32_t n = CodecAccess::ElemCount(v);
    std::string name;
    for (uint32_t i = 0; i < n; ++i) {
      name = std::to_string(i);
      writeElement(out, name, CodecAccess::Elem(v, i), depth);
    }
  }
  out.push_back(0);
  uint32_t size = static_cast<uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<uint8_t>(size >> (8 * i));
}

}  // namespace

Bytes TqValue::ToBson(Bytes dst) const {
  if (DataType_ == TypeObject || DataType_ == TypeArray) {
    writeDocument(dst, this, 0);
  } else {
    writeSimpleBsonValue(dst, this);
  }
  return dst;
}

}  // namespace ephgate::value
