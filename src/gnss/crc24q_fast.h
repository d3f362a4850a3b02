#pragma once
// CRC-24Q of RTCM 3 (the same value as utils::CRC24Q) sixteen bytes at a time
// (slicing-by-16), for checking frames on the hot path of the stream.
#include <cstddef>
#include <cstdint>

namespace ephgate::gnss {

uint32_t Crc24qFast(const uint8_t* data, size_t len);

}  // namespace ephgate::gnss
