#include "utils/crc24q.h"

#include <array>
#include <cstring>

namespace ephgate::utils {
namespace {

// The 24-bit CRC is kept in the high bits of a 32-bit register, so the tables
// are those of a 32-bit CRC with the polynomial 0x1864CFB shifted up by 8.
// Sixteen tables let the frame check on the stream's hot path take sixteen
// bytes per step (slicing-by-16).
constexpr uint32_t kPoly = 0x864CFB00u;

using Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr Tables kT = makeTables();

inline uint32_t loadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Four big-endian bytes of input already folded into the register, looked up
// in tables hi..hi-3.
inline uint32_t fold4(uint32_t w, int hi) {
  return kT[hi][w >> 24] ^ kT[hi - 1][(w >> 16) & 0xFF] ^ kT[hi - 2][(w >> 8) & 0xFF] ^ kT[hi - 3][w & 0xFF];
}

}  // namespace

uint32_t CRC24Q(const uint8_t* data, size_t len, uint32_t start) {
  uint32_t crc = (start & 0xFFFFFF) << 8;
  while (len >= 16) {
    crc = fold4(crc ^ loadBE32(data), 15) ^ fold4(loadBE32(data + 4), 11) ^ fold4(loadBE32(data + 8), 7) ^
          fold4(loadBE32(data + 12), 3);
    data += 16;
    len -= 16;
  }
  if (len >= 8) {
    crc = fold4(crc ^ loadBE32(data), 7) ^ fold4(loadBE32(data + 4), 3);
    data += 8;
    len -= 8;
  }
  while (len--) crc = (crc << 8) ^ kT[0][(crc >> 24) ^ *data++];
  return crc >> 8;
}

uint32_t CRC24QBuf(const Bytes& buf) { return CRC24Q(buf.data(), buf.size()); }

}  // namespace ephgate::utils
