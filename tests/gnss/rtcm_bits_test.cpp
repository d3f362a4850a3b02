// Bit field readers and writers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/format.h"
#include "base/panic.h"
#include "gnss/rtcm_bits.h"
#include "rtcm_test_encoder.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

// The bits given as text ("10110") at position `pos` of an otherwise zero list.
Bytes bitsAt(const std::string& bits, int64_t pos, size_t size = 8) {
  Bytes b(size, 0);
  for (size_t i = 0; i < bits.size(); i++) {
    if (bits[i] == '1') b[size_t(pos + int64_t(i)) / 8] |= uint8_t(0x80 >> ((pos + int64_t(i)) % 8));
  }
  return b;
}

TEST(RtcmBits, SignedAndSignMagnitudeReaders) {
  struct {
    std::string bits;
    int32_t i32;
    double g;
  } cases[] = {
      {"10110", -10, -6.0}, {"01010", 10, 10.0}, {"10011", -13, -3.0}, {"00011", 3, 3.0}, {"10000", -16, -0.0},
  };
  for (auto& c : cases) {
    for (int64_t pos : {0, 3, 13}) {
      Bytes b = bitsAt(c.bits, pos);
      EXPECT_EQ(GetBitI32(b, pos, 5), c.i32) << c.bits << "@" << pos;
      EXPECT_EQ(GetBitI64(b, pos, 5), c.i32) << c.bits << "@" << pos;
      EXPECT_EQ(GetBitI8(b, pos, 5), c.i32);
      double g = GetBitG(b, pos, 5);
      EXPECT_EQ(g, c.g) << c.bits;
      EXPECT_EQ(std::signbit(g), std::signbit(c.g)) << c.bits;
    }
  }
  Bytes ones(8, 0xFF);
  EXPECT_EQ(GetBitI32(ones, 0, 32), -1);
  EXPECT_EQ(GetBitI32(ones, 0, 0), 0);
  EXPECT_EQ(GetBitU64(ones, 0, 0), 0u);
  EXPECT_EQ(GetBitI64(ones, 0, 64), -1);
  // 33 bits with the top bit set.
  Bytes b33 = bitsAt("1" + std::string(31, '0') + "1", 0);
  EXPECT_EQ(GetBitI64(b33, 0, 33), -(int64_t(1) << 32) + 1);
  // 64 bits are returned unchanged as a signed value.
  Bytes b64 = {0x80, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(GetBitI64(b64, 0, 64), std::numeric_limits<int64_t>::min() + 1);
}

TEST(RtcmBits, UnsignedReadersMatchABitLoop) {
  std::mt19937_64 rng(7);
  Bytes b(40);
  for (auto& x : b) x = uint8_t(rng());
  for (int64_t pos = 0; pos < 200; pos += 3) {
    for (uint32_t w = 1; w <= 64; w++) {
      uint64_t want = 0;
      for (int64_t i = pos; i < pos + w; i++) want = (want << 1) | ((b[size_t(i / 8)] >> (7 - i % 8)) & 1);
      ASSERT_EQ(GetBitU64(b, pos, w), want) << pos << "/" << w;
      ASSERT_EQ(GetBitU(b, pos, w), uint32_t(want));
      ASSERT_EQ(GetBitU16(b, pos, w), uint16_t(want));
      ASSERT_EQ(GetBitU8(b, pos, w), uint8_t(want));
    }
  }
  // More than 64 bits: the last 64 read remain.
  EXPECT_EQ(GetBitU64(b, 8, 72), GetBitU64(b, 16, 64));
  // A field at 3 of width 10: the low 5 bits of byte 0 and the high 5 of byte 1.
  Bytes s = {0x1F, 0xF8};
  EXPECT_EQ(GetBitU(s, 3, 10), 0x3FFu);
  EXPECT_EQ(GetBitU(s, 2, 10), 0x1FFu);
}

TEST(RtcmBits, ReadsOutsideTheListPanic) {
  Bytes b = {0xAB, 0xCD};
  EXPECT_EQ(GetBitU(b, 4, 12), 0xBCDu);  // ends in the last bit
  EXPECT_THROW(GetBitU(b, 4, 13), PanicError);
  EXPECT_THROW(GetBitU(b, 16, 1), PanicError);
  EXPECT_THROW(GetBitU(b, -1, 2), PanicError);
  try {
    GetBitU(b, 10, 8);
  } catch (const PanicError& e) {
    EXPECT_EQ(ToText(e.Value()), "index out of range [2] with length 2");
  }
  std::vector<uint8_t> w(2);
  EXPECT_THROW(SetBitU64(w, 9, 8, 1), PanicError);
}

// Positions far beyond the list (up to INT64_MAX) are the same failure as one
// bit too many: nothing is read or written, the text names the byte.
TEST(RtcmBits, HugePositionsAreOutOfRange) {
  const Bytes b = {0xAB, 0xCD};
  struct {
    int64_t pos;
    uint32_t len;
    const char* text;
  } cases[] = {
      {INT64_MAX, 1, "index out of range [1152921504606846975] with length 2"},
      {INT64_MAX - 3, 12, "index out of range [1152921504606846976] with length 2"},
      {INT64_MAX - 63, 64, "index out of range [1152921504606846975] with length 2"},
      {INT64_MAX, 64, "index out of range [1152921504606846983] with length 2"},
      {INT64_MAX, 100, "index out of range [1152921504606846988] with length 2"},
      {16, 1, "index out of range [2] with length 2"},
      {INT64_MIN, 8, "index out of range [-1152921504606846976] with length 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pos);
    try {
      GetBitU64(b, c.pos, c.len);
      ADD_FAILURE() << "no failure";
    } catch (const PanicError& e) {
      EXPECT_EQ(ToText(e.Value()), c.text);
    }
    EXPECT_THROW(GetBitU(b, c.pos, c.len), PanicError);
    EXPECT_THROW(GetBitI32(b, c.pos, c.len), PanicError);
    EXPECT_THROW(GetBitI64(b, c.pos, c.len), PanicError);
    EXPECT_THROW(GetBitG(b, c.pos, c.len), PanicError);
    if (c.len <= 64) {
      std::vector<uint8_t> w = {0x12, 0x34};
      EXPECT_THROW(SetBitU64(w, c.pos, c.len, ~uint64_t(0)), PanicError);
      EXPECT_THROW(SetBitI64(w, c.pos, c.len, -1), PanicError);
      EXPECT_EQ(w, (std::vector<uint8_t>{0x12, 0x34}));
    }
  }
}

TEST(RtcmBits, Writers) {
  auto text = [](const Bytes& b, int64_t pos, int w) {
    std::string s;
    for (int64_t i = pos; i < pos + w; i++) s += ((b[size_t(i / 8)] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
  };
  Bytes b(4, 0);
  SetBitI64(b, 3, 5, -3);
  EXPECT_EQ(text(b, 3, 5), "11101");
  SetBitI64(b, 3, 5, 3);
  EXPECT_EQ(text(b, 3, 5), "00011");
  SetBitU64(b, 8, 8, 511);
  EXPECT_EQ(b[1], 0xFF);
  Bytes before = b;
  SetBitU64(b, 0, 0, 1);
  SetBitU64(b, 0, 65, 1);
  EXPECT_EQ(b, before);
  // Only the field's bits change.
  Bytes full(4, 0xFF);
  SetBitU8(full, 10, 4, 0);
  EXPECT_EQ(full, (Bytes{0xFF, 0xC3, 0xFF, 0xFF}));
  SetBitI8(full, 10, 4, -1);
  EXPECT_EQ(full, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // Round trip of every width.
  std::mt19937_64 rng(3);
  for (uint32_t w = 1; w <= 64; w++) {
    Bytes x(12, 0x5A);
    int64_t v = int64_t(rng());
    if (w < 64) v = (v << (64 - w)) >> (64 - w);  // representable in w bits
    SetBitI64(x, 5, w, v);
    EXPECT_EQ(GetBitI64(x, 5, w), v) << w;
  }
}

TEST(RtcmBits, MessageEndBitCountsThePayloadOnly) {
  Bytes frame = gnsstest::MakeFrame(Bytes(10, 0x11));
  EXPECT_EQ(MessageEndBit(frame, 24), (3 + 10) * 8);
  EXPECT_EQ(MessageEndBit(frame, 0), int64_t(frame.size()) * 8);  // a bare payload
  Bytes payload(10, 0x11);
  EXPECT_EQ(MessageEndBit(payload, 0), 80);
  // A header longer than the bytes: never past the bytes less the CRC.
  Bytes cut(frame.begin(), frame.begin() + 8);
  EXPECT_EQ(MessageEndBit(cut, 24), (8 - 3) * 8);
}

}  // namespace
