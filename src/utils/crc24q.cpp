#include "utils/crc24q.h"

#include <array>

namespace ephgate::utils {
namespace {

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i << 16;
    for (int b = 0; b < 8; b++) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
    t[i] = crc & 0xFFFFFF;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t CRC24Q(const uint8_t* data, size_t len, uint32_t start) {
  uint32_t crc = start & 0xFFFFFF;
  for (size_t i = 0; i < len; i++) crc = ((crc << 8) & 0xFFFFFF) ^ kTable[((crc >> 16) ^ data[i]) & 0xFF];
  return crc;
}

uint32_t CRC24QBuf(const Bytes& buf) { return CRC24Q(buf.data(), buf.size()); }

}  // namespace ephgate::utils
