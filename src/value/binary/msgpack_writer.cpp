#include "value/binary/msgpack_writer.h"

#include "value/binary/codec_access.h"
#include "value/tree/internal.h"

namespace ephgate::value {

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

void putBE(Bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putCode(Bytes& out, uint8_t code, uint64_t v, int n) {
  out.push_back(code);
  putBE(out, v, n);
}

void appendBytes(Bytes& out, std::string_view b) { out.insert(out.end(), b.begin(), b.end()); }

// Smallest form of a signed integer; non-negative values take the unsigned codes.
void writeInt(Bytes& out, int64_t v) {
  if (v >= 0) {
    uint64_t u = static_cast<uint64_t>(v);
    if (u <= 127) {
      out.push_back(static_cast<uint8_t>(u));
    } else if (u <= 0xff) {
      putCode(out, 0xcc, u, 1);
    } else if (u <= 0xffff) {
      putCode(out, 0xcd, u, 2);
    } else if (u <= 0xffffffff) {
      putCode(out, 0xce, u, 4);
    } else {
      putCode(out, 0xcf, u, 8);
    }
    return;
  }
  uint64_t bits = static_cast<uint64_t>(v);
  if (v >= -32) {
    out.push_back(static_cast<uint8_t>(bits));
  } else if (v >= -128) {
    putCode(out, 0xd0, bits, 1);
  } else if (v >= -32768) {
    putCode(out, 0xd1, bits, 2);
  } else if (v >= INT32_MIN) {
    putCode(out, 0xd2, bits, 4);
  } else {
    putCode(out, 0xd3, bits, 8);
  }
}

// Header of an extension with n data bytes (the type byte follows).
void writeExtCode(Bytes& out, size_t n) {
  switch (n) {
    case 1: out.push_back(0xd4); return;
    case 2: out.push_back(0xd5); return;
    case 4: out.push_back(0xd6); return;
    case 8: out.push_back(0xd7); return;
    case 16: out.push_back(0xd8); return;
    default: break;
  }
  if (n <= 0xff) {
    putCode(out, 0xc7, n, 1);
  } else if (n <= 0xffff) {
    putCode(out, 0xc8, n, 2);
  } else {
    putCode(out, 0xc9, n, 4);
  }
}

void writeStr(Bytes& out, std::string_view s) {
  size_t n = s.size();
  if (n <= 31) {
    out.push_back(static_cast<uint8_t>(0xa0 + n));
  } else if (n <= 0xff) {
    putCode(out, 0xd9, n, 1);
  } else if (n <= 0xffff) {
    putCode(out, 0xda, n, 2);
  } else {
    putCode(out, 0xdb, n, 4);
  }
  appendBytes(out, s);
}

void writeTime(Bytes& out, int64_t ns) {
  int64_t sec = ns / kNanosPerSec;
  int64_t nsec = ns % kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    --sec;
  }
  if (sec >= 0 && sec < (int64_t{1} << 34)) {
    uint64_t d = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    if (d < (uint64_t{1} << 32)) {
      out.push_back(0xd6);
      out.push_back(0xff);
      putBE(out, d, 4);
    } else {
      out.push_back(0xd7);
      out.push_back(0xff);
      putBE(out, d, 8);
    }
    return;
  }
  out.push_back(0xc7);
  out.push_back(12);
  out.push_back(0xff);
  putBE(out, static_cast<uint64_t>(nsec), 4);
  putBE(out, static_cast<uint64_t>(sec), 8);
}

void writeValue(Bytes& out, const TqValue* v, int depth) {
  if (!v) {
    out.push_back(0xc0);
    return;
  }
  switch (v->Type()) {
    case TypeObject: {
      if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
      uint32_t n = CodecAccess::EntryCount(v);
      if (n <= 15) {
        out.push_back(static_cast<uint8_t>(0x80 + n));
      } else if (n <= 0xffff) {
        putCode(out, 0xde, n, 2);
      } else {
        putCode(out, 0xdf, n, 4);
      }
      for (uint32_t i = 0; i < n; ++i) {
        const strkv& e = CodecAccess::Entry(v, i);
        writeStr(out, e.Key());
        writeValue(out, e.V, depth + 1);
      }
      return;
    }
    case TypeArray: {
      if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
      uint32_t n = CodecAccess::ElemCount(v);
      if (n <= 15) {
        out.push_back(static_cast<uint8_t>(0x90 + n));
      } else if (n <= 0xffff) {
        putCode(out, 0xdc, n, 2);
      } else {
        putCode(out, 0xdd, n, 4);
      }
      for (uint32_t i = 0; i < n; ++i) writeValue(out, CodecAccess::Elem(v, i), depth + 1);
      return;
    }
    case TypeString:
    case TypeRawString: writeStr(out, v->StrView()); return;
    case TypeInt: writeInt(out, static_cast<int64_t>(CodecAccess::Bits(v))); return;
    case TypeFloat: putCode(out, 0xca, CodecAccess::Bits(v) & 0xffffffff, 4); return;
    case TypeDouble: putCode(out, 0xcb, CodecAccess::Bits(v), 8); return;
    case TypeDateTime: writeTime(out, static_cast<int64_t>(CodecAccess::Bits(v))); return;
    case TypeBinary: {
      std::string_view b = CodecAccess::Payload(v);
      size_t n = b.size();
      if (n <= 0xff) {
        putCode(out, 0xc4, n, 1);
      } else if (n <= 0xffff) {
        putCode(out, 0xc5, n, 2);
      } else {
        putCode(out, 0xc6, n, 4);
      }
      appendBytes(out, b);
      return;
    }
    case TypeExtension: {
      std::string_view p = CodecAccess::Payload(v);
      if (p.empty()) {
        // No type byte: an empty extension of type 0.
        out.insert(out.end(), {0xc7, 0x00, 0x00});
        return;
      }
      size_t n = p.size() - 1;
      if (static_cast<uint8_t>(p[0]) == 0xff && (n == 4 || n == 8)) {
        // Type -1 in fixext 4 / 8 would read back as a timestamp: keep the ext 8 form it came in.
        putCode(out, 0xc7, n, 1);
      } else {
        writeExtCode(out, n);
      }
      appendBytes(out, p);
      return;
    }
    case TypeNaN: putCode(out, 0xcb, 0x7ff8000000000000ULL, 8); return;
    case TypeInf: putCode(out, 0xcb, 0x7ff0000000000000ULL, 8); return;
    case TypeTrue: out.push_back(0xc3); return;
    case TypeFalse: out.push_back(0xc2); return;
    default: out.push_back(0xc0); return;
  }
}

}  // namespace

Bytes Value2MsgPack(const TqValue* v, Bytes dst) {
  if (dst.empty() && dst.capacity() == 0) dst.reserve(256);
  writeValue(dst, v, 0);
  return dst;
}

Bytes TqValue::ToMsgPack(Bytes dst) const { return Value2MsgPack(this, std::move(dst)); }

}  // namespace ephgate::value
