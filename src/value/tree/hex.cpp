#include "value/tree/hex.h"

#include "base/ascii.h"

namespace ephgate::value {

void Binary2Hex(std::span<const uint8_t> src, std::string& dst) {
  size_t off = dst.size();
  dst.resize(off + src.size() * 2);
  char* d = dst.data() + off;
  for (uint8_t b : src) {
    *d++ = kHexUpper[b >> 4];
    *d++ = kHexUpper[b & 15];
  }
}

void Binary2Hex(std::string_view src, std::string& dst) { Binary2Hex(FastString2Byte(src), dst); }

std::string Bin2Hex(std::span<const uint8_t> src) {
  std::string s;
  Binary2Hex(src, s);
  return s;
}

}  // namespace ephgate::value
