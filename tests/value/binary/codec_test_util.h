#pragma once
// Small helpers of the MessagePack and BSON tests.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/any.h"
#include "value/tree/tq_value.h"

namespace ephgate::value::testutil {

// Bytes from hexadecimal digits; blanks are ignored.
inline Bytes Hex(std::string_view h) {
  Bytes out;
  int hi = -1;
  for (char c : h) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                        : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// Upper-case hexadecimal digits, one blank between bytes.
inline std::string ToHex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 15]);
  }
  return s;
}

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::span<const uint8_t> Span(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A binary node with a sub-type tag.
inline TqValuePtr BinNode(std::string_view data, uint8_t ext = 0) {
  TqValuePtr n = NewValue(TypeBinary);
  n->SetBinary(Span(data));
  n->SetExtTypeTag(ext);
  return n;
}

// An extension node with its type byte and data, and a sub-type tag.
inline TqValuePtr ExtNode(uint8_t type, std::string_view data, uint8_t ext = 0) {
  TqValuePtr n = NewValue(TypeExtension);
  n->SetExtType(type);
  if (!data.empty()) n->SetBinary(Span(data));
  n->SetExtTypeTag(ext);
  return n;
}

}  // namespace ephgate::value::testutil
