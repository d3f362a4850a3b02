#pragma once
// Bit fields of RTCM 3 messages (most significant bit first), the scale
// constants that turn raw fields into physical values, and the package values
// the ephemeris decoders share.
//
// Bit position p lies in byte p / 8 at bit 7 - (p mod 8); a field of width w at
// p covers p … p + w - 1, its first bit being its most significant one.
// The public readers and writers panic (PanicError, "index out of range …")
// when a touched bit lies outside the list; the decoders use FieldReader, which
// never throws and remembers where a read left the message.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"

namespace ephgate::gnss {

using ByteView = std::span<const uint8_t>;

// Readers. A width of 0 gives 0 and touches nothing.
uint64_t GetBitU64(ByteView buf, int64_t pos, uint32_t len);  // > 64 bits: the last 64 read
uint32_t GetBitU(ByteView buf, int64_t pos, uint32_t len);
uint16_t GetBitU16(ByteView buf, int64_t pos, uint32_t len);
uint8_t GetBitU8(ByteView buf, int64_t pos, uint32_t len);
// Two's complement, sign-extended for widths 1 to 31 (63); wider fields give
// the last 32 (64) bits read, not extended.
int32_t GetBitI32(ByteView buf, int64_t pos, uint32_t len);
int64_t GetBitI64(ByteView buf, int64_t pos, uint32_t len);
int8_t GetBitI8(ByteView buf, int64_t pos, uint32_t len);
// Sign and magnitude: the first bit is the sign, the next len - 1 bits (read as
// GetBitU) the magnitude; a set sign with magnitude 0 gives -0.0.
double GetBitG(ByteView buf, int64_t pos, uint32_t len);

// Writers: change only the bits of the field; widths 1 to 64 (else nothing).
void SetBitU64(std::span<uint8_t> buf, int64_t pos, uint32_t len, uint64_t value);
// Bit len - 1 of the value is forced to the sign, then the low len bits are written.
void SetBitI64(std::span<uint8_t> buf, int64_t pos, uint32_t len, int64_t value);
void SetBitU8(std::span<uint8_t> buf, int64_t pos, uint32_t len, uint8_t value);
void SetBitI8(std::span<uint8_t> buf, int64_t pos, uint32_t len, int8_t value);

// Scale constants, exactly as the decoders use them (some are a few units in
// the last place away from the power of two; decoders giving identical
// results must use these values).
inline constexpr double P2_5 = 0.03125;
inline constexpr double P2_6 = 0.015625;
inline constexpr double P2_8 = 0.00390625;
inline constexpr double P2_9 = 0.001953125;
inline constexpr double P2_11 = 0.00048828125;
inline constexpr double P2_19 = 1.9073486328125e-06;
inline constexpr double P2_20 = 9.5367431640625e-07;
inline constexpr double P2_21 = 4.76837158203125e-07;
inline constexpr double P2_29 = 1.862645149230957e-09;
inline constexpr double P2_30 = 9.313225746154785e-10;
inline constexpr double P2_31 = 4.656612873077393e-10;
inline constexpr double P2_32 = 2.328306436538696e-10;
inline constexpr double P2_33 = 1.164153218269348e-10;
inline constexpr double P2_34 = 5.820766091346741e-11;
inline constexpr double P2_40 = 9.09494701772928e-13;
inline constexpr double P2_43 = 1.13686837721616e-13;
inline constexpr double P2_44 = 5.684341886080802e-14;
inline constexpr double P2_46 = 1.4210854715202e-14;
inline constexpr double P2_50 = 8.881784197001252e-16;
inline constexpr double P2_55 = 2.775557561562891e-17;
inline constexpr double P2_57 = 6.938893903907228e-18;
inline constexpr double P2_59 = 1.73472347597681e-18;
inline constexpr double P2_66 = 1.3552527156068805e-20;
// Semicircles to radians: the 14-digit value of pi used by the interface documents.
inline constexpr double SC2RAD = 3.1415926535898;
// 0.1 ns in seconds.
inline constexpr double P0_1NS = 1e-10;

// BeiDou accuracy in metres by the 4-bit URA index.
inline constexpr std::array<double, 16> BdsUraTable = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24,   48,
                                                       96,  192, 384,  768,  1536, 3072,  6144, 8192};

// Debug switch, off from start: when on, DecodeRtcmEph keeps the decoded frame
// in the record and the Galileo and GLONASS RINEX records begin with a dump line.
extern std::atomic<bool> GnssDebugFlag;

// Where the message of a frame ends, as a bit position. For a whole frame
// (preamble 0xD3, at least 6 bytes, message starting at bit 24 or later) the
// end of the payload the header declares, never counting the 24 CRC bits;
// for anything else (a bare payload) the end of the bytes.
int64_t MessageEndBit(ByteView frame, int64_t start);

// The fault of a field read that leaves the message.
Error FieldFault(int64_t pos, uint32_t width, int64_t end, size_t frameLen);
// The fault of a message shorter than its layout of `bits` bits.
Error ShortMessageFault(int64_t start, int64_t bits, int64_t end, size_t frameLen);

// Reads the fields of one message, positions relative to the message start,
// never beyond `end`. A read that would leave the message marks the reader
// failed; that read and every later one give 0, so fields after the failure
// point stay zero. The message is copied from its first byte into a buffer
// padded with zeros, so every field is one unaligned 8-byte load; with
// Aligned (the message starts on a byte boundary, as in every frame) the bit
// offsets of fields at constant positions are known when compiling.
template <bool Aligned>
class FieldReaderT {
 public:
  // The bytes from the message start that the reader holds: more than the
  // longest layout (664 bits); fields beyond them fail.
  static constexpr size_t kMaxBytes = 128;

  FieldReaderT(ByteView frame, int64_t start, int64_t end) : n_(frame.size()), start_(start), end_(end) {
    size_t first = start < 0 ? 0 : size_t(start >> 3);
    size_t copy = first < n_ ? std::min(n_ - first, kMaxBytes) : 0;
    if (copy) std::memcpy(buf_, frame.data() + first, copy);
    std::memset(buf_ + copy, 0, 16);  // what the last loads may touch beyond the copy
    firstBit_ = int64_t(first) * 8;
    base_ = start < 0 ? 0 : unsigned(start & 7);
    okEnd_ = start < 0 || (Aligned && base_ != 0) ? -1 : std::min(end, int64_t(first + copy) * 8) - firstBit_;
  }
  FieldReaderT(const FieldReaderT&) = delete;
  FieldReaderT& operator=(const FieldReaderT&) = delete;

  bool ok() const { return !failed_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }
  // Bits from the start to the end of the message (0 for a start outside it).
  int64_t Available() const { return start_ < 0 || start_ > end_ ? 0 : end_ - start_; }
  // Marks the reader failed unless the message holds `bits` bits from its
  // start: a message cut short of its layout is refused even when every field
  // read so far lay inside it.
  void Require(int64_t bits) {
    if (failed_ || Available() >= bits) return;
    fail(start_ < 0 ? start_ : start_ + Available(), 0);
    need_ = bits;
  }

  uint64_t U(int64_t rel, uint32_t w) {
    int64_t pos = (Aligned ? 0 : int64_t(base_)) + rel;
    if (__builtin_expect(rel >= 0 && w <= 64 && pos + int64_t(w) <= okEnd_, 1)) return raw(pos, w);
    int64_t at;
    if (__builtin_add_overflow(firstBit_, pos, &at)) at = INT64_MAX;
    fail(at, w);
    return 0;
  }
  // Two's complement; widths up to 64.
  int64_t S(int64_t rel, uint32_t w) {
    uint64_t v = U(rel, w);
    if (w > 0 && w < 64 && ((v >> (w - 1)) & 1)) v |= ~uint64_t(0) << w;
    return int64_t(v);
  }
  // Sign and magnitude.
  double G(int64_t rel, uint32_t w) {
    uint64_t v = U(rel, w);
    if (w == 0) return 0.0;
    double mag = double(v & ((uint64_t(1) << (w - 1)) - 1));
    return ((v >> (w - 1)) & 1) ? -mag : mag;
  }

  // The failure as a text naming the position and the frame length; empty while ok.
  Error Fault() const {
    if (!failed_) return Error();
    if (need_) return ShortMessageFault(start_, need_, end_, n_);
    return FieldFault(failPos_, failWidth_, end_, n_);
  }

 private:
  __attribute__((noinline, cold)) void fail(int64_t pos, uint32_t w) {
    if (failed_) return;
    failed_ = true;
    failPos_ = pos;
    failWidth_ = w;
    okEnd_ = -1;  // every later read fails too
  }
  // Bits pos … pos + w - 1 of the copy, known to lie inside it, w <= 64.
  uint64_t raw(int64_t pos, uint32_t w) const {
    if (w == 0) return 0;
    size_t b = size_t(pos >> 3);
    unsigned off = unsigned(pos & 7);
    uint64_t hi;
    std::memcpy(&hi, buf_ + b, 8);
    hi = __builtin_bswap64(hi) << off;
    if (off + w > 64) hi |= uint64_t(buf_[b + 8]) >> (8 - off);
    return hi >> (64 - w);
  }

  size_t n_;
  int64_t start_;
  int64_t end_;
  int64_t firstBit_ = 0;  // bit position of the copy's first byte in the frame
  unsigned base_ = 0;     // the message start within the copy's first byte
  int64_t okEnd_;         // reads must end at or before this bit of the copy; -1 after a failure
  bool failed_ = false;
  int64_t failPos_ = 0;
  uint32_t failWidth_ = 0;
  int64_t need_ = 0;  // the layout length a Require found missing
  uint8_t buf_[kMaxBytes + 16];
};

using FieldReader = FieldReaderT<false>;

}  // namespace ephgate::gnss
