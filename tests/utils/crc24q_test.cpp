#include "utils/crc24q.h"

#include <gtest/gtest.h>

#include <string>

namespace ephgate::utils {
namespace {

uint32_t crcOf(const std::string& s, uint32_t start = 0) {
  return CRC24Q(reinterpret_cast<const uint8_t*>(s.data()), s.size(), start);
}

TEST(CRC24Q, KnownValues) {
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {std::string(1, '\x01'), 0x864CFB},
      {"abc", 0x9FF359},
      {"123456789", 0xCDE703},  // the published check value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crcOf(c.data), c.crc) << c.data;
    EXPECT_EQ(CRC24QBuf(Bytes(c.data.begin(), c.data.end())), c.crc) << c.data;
  }
  EXPECT_EQ(CRC24QBuf(Bytes()), 0u);
  EXPECT_EQ(CRC24Q(nullptr, 0), 0u);
}

TEST(CRC24Q, StartValueContinuesARunningChecksum) {
  const std::string all = "123456789";
  for (size_t cut = 0; cut <= all.size(); cut++) {
    EXPECT_EQ(crcOf(all.substr(cut), crcOf(all.substr(0, cut))), 0xCDE703u) << cut;
  }
  // Only the low 24 bits of the start value count.
  EXPECT_EQ(crcOf("abc", 0xFF000000), 0x9FF359u);
}

TEST(CRC24Q, FrameWithItsChecksumAppendedChecksToZero) {
  // An RTCM 3 frame: preamble, 10-bit length, payload, CRC as three big-endian bytes.
  Bytes frame = {0xD3, 0x00, 0x04, 0x3E, 0xD0, 0x12, 0x34};
  const uint32_t crc = CRC24QBuf(frame);
  EXPECT_LT(crc, 1u << 24);
  frame.push_back(uint8_t(crc >> 16));
  frame.push_back(uint8_t(crc >> 8));
  frame.push_back(uint8_t(crc));
  EXPECT_EQ(CRC24QBuf(frame), 0u);
  frame[4] ^= 0x01;  // one flipped bit is caught
  EXPECT_NE(CRC24QBuf(frame), 0u);
}

// Every length and alignment through the sixteen- and eight-byte steps and the
// byte tail, against the bit-by-bit definition.
TEST(CRC24Q, WideStepsMatchTheBitwiseDefinition) {
  auto bitwise = [](const uint8_t* p, size_t n, uint32_t crc) {
    for (size_t i = 0; i < n; i++) {
      crc ^= uint32_t(p[i]) << 16;
      for (int b = 0; b < 8; b++) {
        crc <<= 1;
        if (crc & 0x1000000) crc ^= 0x1864CFB;
      }
    }
    return crc & 0xFFFFFF;
  };
  Bytes b(1100);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 131 + (i >> 3));
  for (size_t off = 0; off < 4; off++)
    for (size_t n = 0; off + n <= b.size(); n += (n < 40 ? 1 : 37)) {
      ASSERT_EQ(CRC24Q(b.data() + off, n), bitwise(b.data() + off, n, 0)) << off << " " << n;
      ASSERT_EQ(CRC24Q(b.data() + off, n, 0xABCDEF), bitwise(b.data() + off, n, 0xABCDEF)) << off << " " << n;
    }
}

}  // namespace
}  // namespace ephgate::utils
