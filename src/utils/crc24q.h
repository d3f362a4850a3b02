#pragma once
// CRC-24Q, the checksum of RTCM 3 frames: polynomial 0x1864CFB, no reflection,
// no final inversion. `start` continues a running checksum (0 for a new one).
#include <cstddef>
#include <cstdint>

#include "base/any.h"

namespace ephgate::utils {

uint32_t CRC24Q(const uint8_t* data, size_t len, uint32_t start = 0);
uint32_t CRC24QBuf(const Bytes& buf);

}  // namespace ephgate::utils
