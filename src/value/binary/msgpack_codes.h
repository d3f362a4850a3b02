#pragma once
// The first byte of every MessagePack value and what kind of value it opens.
#include <cstdint>

namespace ephgate::value {

struct MsgPackCode {
  uint8_t c;

  // Positive and negative fixint.
  constexpr bool IsFixedNum() const { return c <= 0x7f || c >= 0xe0; }
  // Fixint, uint 8/16/32/64, int 8/16/32/64.
  constexpr bool IsInt() const { return IsFixedNum() || (c >= 0xcc && c <= 0xd3); }
  constexpr bool IsMap() const { return (c >= 0x80 && c <= 0x8f) || c == 0xde || c == 0xdf; }
  constexpr bool IsArray() const { return (c >= 0x90 && c <= 0x9f) || c == 0xdc || c == 0xdd; }
  constexpr bool IsFixedStr() const { return c >= 0xa0 && c <= 0xbf; }
  constexpr bool IsStr() const { return IsFixedStr() || (c >= 0xd9 && c <= 0xdb); }
  constexpr bool IsBin() const { return c >= 0xc4 && c <= 0xc6; }
  // Fixext 1/2/4/8/16 and ext 8/16/32.
  constexpr bool IsExt() const { return (c >= 0xd4 && c <= 0xd8) || (c >= 0xc7 && c <= 0xc9); }
  // The timestamp extension (type -1) in one of its three forms.
  constexpr bool IsTime(int8_t extType) const { return extType == -1 && (c == 0xd6 || c == 0xd7 || c == 0xc7); }
};

}  // namespace ephgate::value
