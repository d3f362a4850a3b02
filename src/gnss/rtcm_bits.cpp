#include "gnss/rtcm_bits.h"

#include <algorithm>

#include "base/format.h"
#include "base/panic.h"

namespace ephgate::gnss {

std::atomic<bool> GnssDebugFlag{false};

namespace {

// Panics like an index out of range unless bits pos … pos + len - 1 lie in n
// bytes. Positions come from callers and may be anything up to INT64_MAX, so
// the last byte is worked out without adding to pos.
void checkRange(size_t n, int64_t pos, uint32_t len) {
  if (len == 0) return;
  if (pos < 0) Panic(Sprintf("index out of range [%d] with length %d", pos >> 3, int64_t(n)));
  int64_t lastByte = (pos >> 3) + ((pos & 7) + int64_t(len) - 1) / 8;
  if (lastByte >= int64_t(n)) Panic(Sprintf("index out of range [%d] with length %d", lastByte, int64_t(n)));
}

}  // namespace

uint64_t GetBitU64(ByteView buf, int64_t pos, uint32_t len) {
  checkRange(buf.size(), pos, len);
  if (len > 64) {  // only the last 64 bits read remain
    pos += int64_t(len) - 64;
    len = 64;
  }
  uint64_t v = 0;
  size_t b = size_t(pos >> 3);
  unsigned off = unsigned(pos & 7);
  if (len > 0 && b + 9 <= buf.size()) {
    uint64_t hi;
    std::memcpy(&hi, buf.data() + b, 8);
    hi = __builtin_bswap64(hi) << off;
    if (off + len > 64) hi |= uint64_t(buf[b + 8]) >> (8 - off);
    return hi >> (64 - len);
  }
  for (int64_t i = pos; i < pos + int64_t(len); i++) v = (v << 1) | ((buf[size_t(i >> 3)] >> (7 - (i & 7))) & 1);
  return v;
}

uint32_t GetBitU(ByteView buf, int64_t pos, uint32_t len) { return uint32_t(GetBitU64(buf, pos, len)); }
uint16_t GetBitU16(ByteView buf, int64_t pos, uint32_t len) { return uint16_t(GetBitU64(buf, pos, len)); }
uint8_t GetBitU8(ByteView buf, int64_t pos, uint32_t len) { return uint8_t(GetBitU64(buf, pos, len)); }

int32_t GetBitI32(ByteView buf, int64_t pos, uint32_t len) {
  uint32_t v = GetBitU(buf, pos, len);
  if (len > 0 && len < 32 && ((v >> (len - 1)) & 1)) v |= ~uint32_t(0) << len;
  return int32_t(v);
}

int64_t GetBitI64(ByteView buf, int64_t pos, uint32_t len) {
  uint64_t v = GetBitU64(buf, pos, len);
  if (len > 0 && len < 64 && ((v >> (len - 1)) & 1)) v |= ~uint64_t(0) << len;
  return int64_t(v);
}

int8_t GetBitI8(ByteView buf, int64_t pos, uint32_t len) { return int8_t(GetBitI32(buf, pos, len)); }

double GetBitG(ByteView buf, int64_t pos, uint32_t len) {
  if (len == 0) return 0.0;
  checkRange(buf.size(), pos, len);  // before pos + 1 below
  double mag = double(GetBitU(buf, pos + 1, len - 1));
  return GetBitU(buf, pos, 1) ? -mag : mag;
}

void SetBitU64(std::span<uint8_t> buf, int64_t pos, uint32_t len, uint64_t value) {
  if (len == 0 || len > 64) return;
  checkRange(buf.size(), pos, len);
  uint64_t mask = uint64_t(1) << (len - 1);
  for (int64_t i = pos; i < pos + int64_t(len); i++, mask >>= 1) {
    uint8_t bit = uint8_t(1u << (7 - (i & 7)));
    if (value & mask) {
      buf[size_t(i >> 3)] |= bit;
    } else {
      buf[size_t(i >> 3)] &= uint8_t(~bit);
    }
  }
}

void SetBitI64(std::span<uint8_t> buf, int64_t pos, uint32_t len, int64_t value) {
  if (len == 0 || len > 64) return;
  uint64_t v = uint64_t(value);
  uint64_t sign = uint64_t(1) << (len - 1);
  if (value < 0) {
    v |= sign;
  } else {
    v &= ~sign;
  }
  SetBitU64(buf, pos, len, v);
}

void SetBitU8(std::span<uint8_t> buf, int64_t pos, uint32_t len, uint8_t value) { SetBitU64(buf, pos, len, value); }
void SetBitI8(std::span<uint8_t> buf, int64_t pos, uint32_t len, int8_t value) { SetBitI64(buf, pos, len, value); }

int64_t MessageEndBit(ByteView frame, int64_t start) {
  size_t n = frame.size();
  if (start >= 24 && n >= 6 && frame[0] == 0xD3) {
    size_t declared = (size_t(frame[1] & 3) << 8) | frame[2];
    size_t payload = std::min(declared, n - 6);
    return int64_t(3 + payload) * 8;
  }
  return int64_t(n) * 8;
}

Error FieldFault(int64_t pos, uint32_t width, int64_t end, size_t frameLen) {
  return Errorf("bit field at %d of width %d leaves the message (message ends at bit %d, frame length %d bytes)", pos,
                int64_t(width), end, int64_t(frameLen));
}

Error ShortMessageFault(int64_t start, int64_t bits, int64_t end, size_t frameLen) {
  return Errorf("message at bit %d needs %d bits but ends at bit %d (frame length %d bytes)", start, bits, end,
                int64_t(frameLen));
}

}  // namespace ephgate::gnss
