#include "gnss/crc24q_fast.h"

#include <array>
#include <cstring>

namespace ephgate::gnss {

namespace {

// The 24-bit CRC kept in the high bits of a 32-bit register, so the tables
// are those of a 32-bit CRC with the polynomial 0x1864CFB shifted up by 8.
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

}  // namespace

uint32_t Crc24qFast(const uint8_t* data, size_t len) {
  uint32_t crc = 0;
  while (len >= 16) {
    uint32_t a = crc ^ loadBE32(data), b = loadBE32(data + 4), c = loadBE32(data + 8), d = loadBE32(data + 12);
    crc = kT[15][a >> 24] ^ kT[14][(a >> 16) & 0xFF] ^ kT[13][(a >> 8) & 0xFF] ^ kT[12][a & 0xFF] ^
          kT[11][b >> 24] ^ kT[10][(b >> 16) & 0xFF] ^ kT[9][(b >> 8) & 0xFF] ^ kT[8][b & 0xFF] ^
          kT[7][c >> 24] ^ kT[6][(c >> 16) & 0xFF] ^ kT[5][(c >> 8) & 0xFF] ^ kT[4][c & 0xFF] ^
          kT[3][d >> 24] ^ kT[2][(d >> 16) & 0xFF] ^ kT[1][(d >> 8) & 0xFF] ^ kT[0][d & 0xFF];
    data += 16;
    len -= 16;
  }
  if (len >= 8) {
    uint32_t one = crc ^ loadBE32(data);
    uint32_t two = loadBE32(data + 4);
    crc = kT[7][one >> 24] ^ kT[6][(one >> 16) & 0xFF] ^ kT[5][(one >> 8) & 0xFF] ^ kT[4][one & 0xFF] ^
          kT[3][two >> 24] ^ kT[2][(two >> 16) & 0xFF] ^ kT[1][(two >> 8) & 0xFF] ^ kT[0][two & 0xFF];
    data += 8;
    len -= 8;
  }
  while (len--) crc = (crc << 8) ^ kT[0][(crc >> 24) ^ *data++];
  return crc >> 8;
}

}  // namespace ephgate::gnss
