#pragma once
// The tests' own RTCM 3 encoder: a bit writer, a bitwise CRC-24Q and frame
// building, plus the field layouts of the ephemeris messages (from the RTCM
// 10403 field tables and the BeiDou layouts of our own) with the physical value
// each raw field stands for.
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gnss/rtcm_eph.h"

namespace gnsstest {

using ephgate::Bytes;
using ephgate::gnss::RtcmEph;

// Bitwise CRC-24Q (polynomial 0x1864CFB, MSB first), independent of any table.
inline uint32_t BitwiseCrc24q(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= uint32_t(p[i]) << 16;
    for (int b = 0; b < 8; b++) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

class BitWriter {
 public:
  // The low `width` bits of v (two's complement for negative values).
  void Put(uint32_t width, int64_t v) {
    for (uint32_t i = 0; i < width; i++) {
      uint32_t shift = width - 1 - i;
      bool bit = shift < 64 ? (uint64_t(v) >> shift) & 1 : v < 0;
      if (nbits_ % 8 == 0) bytes_.push_back(0);
      if (bit) bytes_.back() |= uint8_t(0x80 >> (nbits_ % 8));
      nbits_++;
    }
  }
  // Sign and magnitude.
  void PutSM(uint32_t width, int64_t v) {
    Put(1, v < 0 ? 1 : 0);
    Put(width - 1, v < 0 ? -v : v);
  }
  int64_t Bits() const { return nbits_; }
  Bytes Finish() const { return bytes_; }  // padded with zero bits to a byte

 private:
  Bytes bytes_;
  int64_t nbits_ = 0;
};

// 0xD3, length, payload, CRC-24Q.
inline Bytes MakeFrame(const Bytes& payload) {
  Bytes f;
  f.push_back(0xD3);
  f.push_back(uint8_t((payload.size() >> 8) & 3));
  f.push_back(uint8_t(payload.size() & 0xFF));
  f.insert(f.end(), payload.begin(), payload.end());
  uint32_t crc = BitwiseCrc24q(f.data(), f.size());
  f.push_back(uint8_t(crc >> 16));
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc));
  return f;
}

// ---- Message layouts ------------------------------------------------------

enum class Kind { U, S, SM, Skip };

inline constexpr double kPi = 3.1415926535898;  // semicircles to radians, as the interface documents use

struct FieldSpec {
  std::string name;
  uint32_t width;
  Kind kind;
  // The record's value and the value the raw field must give (empty: not read).
  std::function<double(const RtcmEph&)> get;
  std::function<double(int64_t)> expect;
};

inline std::function<double(int64_t)> Raw() {
  return [](int64_t r) { return double(r); };
}
inline std::function<double(int64_t)> Pow2(int n) {
  return [n](int64_t r) { return double(r) * std::ldexp(1.0, n); };
}
inline std::function<double(int64_t)> Pow2Pi(int n) {
  return [n](int64_t r) { return double(r) * std::ldexp(1.0, n) * kPi; };
}
inline std::function<double(int64_t)> Times(double k) {
  return [k](int64_t r) { return double(r) * k; };
}

#define GET(expr) [](const RtcmEph& e) { return double(e.expr); }

struct Layout {
  uint16_t msg;
  std::vector<FieldSpec> fields;  // from bit 0, the message number first
  int64_t Bits() const {
    int64_t n = 0;
    for (auto& f : fields) n += f.width;
    return n;
  }
};

// GPS URA index to metres as RINEX 3 takes it.
inline double GpsUra(int64_t n) {
  static const double t[16] = {2.0,  2.8,   4.0,   5.7,   8.0,    11.3,   16.0,   32.0,
                               64.0, 128.0, 256.0, 512.0, 1024.0, 2048.0, 4096.0, 8192.0};
  return t[n & 15];
}
inline double BdsUra(int64_t n) {
  static const double t[16] = {2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144, 8192};
  return t[n & 15];
}

inline Layout Layout1019() {
  return {1019,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 6, Kind::U, GET(Satid), Raw()},
           {"Week", 10, Kind::U, GET(Week), Raw()},
           {"Sva", 4, Kind::U, GET(Sva), GpsUra},
           {"CodeType", 2, Kind::U, GET(CodeType), Raw()},
           {"Idot", 14, Kind::S, GET(Idot), Pow2Pi(-43)},
           {"Iode", 8, Kind::U, GET(Iode), Raw()},
           {"Toc", 16, Kind::U, GET(Toc), Times(16)},
           {"F2", 8, Kind::S, GET(F2), Pow2(-55)},
           {"F1", 16, Kind::S, GET(F1), Pow2(-43)},
           {"F0", 22, Kind::S, GET(F0), Pow2(-31)},
           {"Iodc", 10, Kind::U, GET(Iodc), Raw()},
           {"Crs", 16, Kind::S, GET(Crs), Pow2(-5)},
           {"Del_n0", 16, Kind::S, GET(Del_n0), Pow2Pi(-43)},
           {"M0", 32, Kind::S, GET(M0), Pow2Pi(-31)},
           {"Cuc", 16, Kind::S, GET(Cuc), Pow2(-29)},
           {"E", 32, Kind::U, GET(E), Pow2(-33)},
           {"Cus", 16, Kind::S, GET(Cus), Pow2(-29)},
           {"A", 32, Kind::U, GET(A), Pow2(-19)},
           {"Toe", 16, Kind::U, GET(Toe), Times(16)},
           {"Cic", 16, Kind::S, GET(Cic), Pow2(-29)},
           {"OMG0", 32, Kind::S, GET(OMG0), Pow2Pi(-31)},
           {"Cis", 16, Kind::S, GET(Cis), Pow2(-29)},
           {"I0", 32, Kind::S, GET(I0), Pow2Pi(-31)},
           {"Crc", 16, Kind::S, GET(Crc), Pow2(-5)},
           {"OmgSmall", 32, Kind::S, GET(OmgSmall), Pow2Pi(-31)},
           {"OMG_Dot", 24, Kind::S, GET(OMG_Dot), Pow2Pi(-43)},
           {"TGD1", 8, Kind::S, GET(TGD1), Pow2(-31)},
           {"Svh", 6, Kind::U, GET(Svh), Raw()},
           {"PFlag", 1, Kind::U, GET(PFlag), Raw()},
           {"Fit", 1, Kind::U, GET(Fit), Raw()}}};
}

inline Layout Layout1044() {
  return {1044,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 4, Kind::U, GET(Satid), Raw()},
           {"Toc", 16, Kind::U, GET(Toc), Times(16)},
           {"F2", 8, Kind::S, GET(F2), Pow2(-55)},
           {"F1", 16, Kind::S, GET(F1), Pow2(-43)},
           {"F0", 22, Kind::S, GET(F0), Pow2(-31)},
           {"Iode", 8, Kind::U, GET(Iode), Raw()},
           {"Crs", 16, Kind::S, GET(Crs), Pow2(-5)},
           {"Del_n0", 16, Kind::S, GET(Del_n0), Pow2Pi(-43)},
           {"M0", 32, Kind::S, GET(M0), Pow2Pi(-31)},
           {"Cuc", 16, Kind::S, GET(Cuc), Pow2(-29)},
           {"E", 32, Kind::U, GET(E), Pow2(-33)},
           {"Cus", 16, Kind::S, GET(Cus), Pow2(-29)},
           {"A", 32, Kind::U, GET(A), Pow2(-19)},
           {"Toe", 16, Kind::U, GET(Toe), Times(16)},
           {"Cic", 16, Kind::S, GET(Cic), Pow2(-29)},
           {"OMG0", 32, Kind::S, GET(OMG0), Pow2Pi(-31)},
           {"Cis", 16, Kind::S, GET(Cis), Pow2(-29)},
           {"I0", 32, Kind::S, GET(I0), Pow2Pi(-31)},
           {"Crc", 16, Kind::S, GET(Crc), Pow2(-5)},
           {"OmgSmall", 32, Kind::S, GET(OmgSmall), Pow2Pi(-31)},
           {"OMG_Dot", 24, Kind::S, GET(OMG_Dot), Pow2Pi(-43)},
           {"Idot", 14, Kind::S, GET(Idot), Pow2Pi(-43)},
           {"CodeType", 2, Kind::U, GET(CodeType), Raw()},
           {"Week", 10, Kind::U, GET(Week), Raw()},
           {"Sva", 4, Kind::U, GET(Sva), GpsUra},
           {"Svh", 6, Kind::U, GET(Svh), Raw()},
           {"TGD1", 8, Kind::S, GET(TGD1), Pow2(-31)},
           {"Iodc", 10, Kind::U, GET(Iodc), Raw()},
           {"Fit", 1, Kind::U, GET(Fit), Raw()}}};
}

// The whole published message (360 bits); the decoder reads up to bit 263.
inline Layout Layout1020() {
  auto none = std::function<double(const RtcmEph&)>();
  return {1020,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 6, Kind::U, GET(Satid), Raw()},
           {"Frqsn", 5, Kind::U, GET(Frqsn), [](int64_t r) { return double(r - 7); }},
           {"almanac health, validity, P1", 4, Kind::Skip, none, {}},
           {"tk_h", 5, Kind::U, none, {}},
           {"tk_m", 6, Kind::U, none, {}},
           {"tk_s", 1, Kind::U, none, {}},
           {"Svh", 1, Kind::U, GET(Svh), Raw()},
           {"P2", 1, Kind::Skip, none, {}},
           {"Iode", 7, Kind::U, GET(Iode), Raw()},
           {"Vel0", 24, Kind::SM, GET(Vel[0]), Times(std::ldexp(1.0, -20) * 1000)},
           {"Pos0", 27, Kind::SM, GET(Pos[0]), Times(std::ldexp(1.0, -11) * 1000)},
           {"Acc0", 5, Kind::SM, GET(Acc[0]), Times(std::ldexp(1.0, -30) * 1000)},
           {"Vel1", 24, Kind::SM, GET(Vel[1]), Times(std::ldexp(1.0, -20) * 1000)},
           {"Pos1", 27, Kind::SM, GET(Pos[1]), Times(std::ldexp(1.0, -11) * 1000)},
           {"Acc1", 5, Kind::SM, GET(Acc[1]), Times(std::ldexp(1.0, -30) * 1000)},
           {"Vel2", 24, Kind::SM, GET(Vel[2]), Times(std::ldexp(1.0, -20) * 1000)},
           {"Pos2", 27, Kind::SM, GET(Pos[2]), Times(std::ldexp(1.0, -11) * 1000)},
           {"Acc2", 5, Kind::SM, GET(Acc[2]), Times(std::ldexp(1.0, -30) * 1000)},
           {"P3", 1, Kind::Skip, none, {}},
           {"Gamn", 11, Kind::SM, GET(Gamn), Pow2(-40)},
           {"P, l_n", 3, Kind::Skip, none, {}},
           {"Taun", 22, Kind::SM, GET(Taun), Pow2(-30)},
           {"dTau", 5, Kind::SM, none, {}},
           {"En", 5, Kind::U, GET(En), Raw()},
           {"P4 FT NT M", 1 + 4 + 11 + 2, Kind::Skip, none, {}},
           {"additional", 1 + 11 + 32 + 5 + 22 + 1 + 7, Kind::Skip, none, {}}}};
}

inline Layout Layout1042() {
  return {1042,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 6, Kind::U, GET(Satid), Raw()},
           {"Week", 13, Kind::U, GET(Week), Raw()},
           {"Sva", 4, Kind::U, GET(Sva), BdsUra},
           {"Idot", 14, Kind::S, GET(Idot), Pow2Pi(-43)},
           {"Aode", 5, Kind::U, GET(Aode), Raw()},
           {"Toc", 17, Kind::U, GET(Toc), Times(8)},
           {"F2", 11, Kind::S, GET(F2), Pow2(-66)},
           {"F1", 22, Kind::S, GET(F1), Pow2(-50)},
           {"F0", 24, Kind::S, GET(F0), Pow2(-33)},
           {"Aodc", 5, Kind::U, GET(Aodc), Raw()},
           {"Crs", 18, Kind::S, GET(Crs), Pow2(-6)},
           {"Del_n0", 16, Kind::S, GET(Del_n0), Pow2Pi(-43)},
           {"M0", 32, Kind::S, GET(M0), Pow2Pi(-31)},
           {"Cuc", 18, Kind::S, GET(Cuc), Pow2(-31)},
           {"E", 32, Kind::U, GET(E), Pow2(-33)},
           {"Cus", 18, Kind::S, GET(Cus), Pow2(-31)},
           {"A", 32, Kind::U, GET(A), Pow2(-19)},
           {"Toe", 17, Kind::U, GET(Toe), Times(8)},
           {"Cic", 18, Kind::S, GET(Cic), Pow2(-31)},
           {"OMG0", 32, Kind::S, GET(OMG0), Pow2Pi(-31)},
           {"Cis", 18, Kind::S, GET(Cis), Pow2(-31)},
           {"I0", 32, Kind::S, GET(I0), Pow2Pi(-31)},
           {"Crc", 18, Kind::S, GET(Crc), Pow2(-6)},
           {"OmgSmall", 32, Kind::S, GET(OmgSmall), Pow2Pi(-31)},
           {"OMG_Dot", 24, Kind::S, GET(OMG_Dot), Pow2Pi(-43)},
           {"TGD1", 10, Kind::S, GET(TGD1), Times(1e-10)},
           {"TGD2", 10, Kind::S, GET(TGD2), Times(1e-10)},
           {"Svh", 1, Kind::U, GET(Svh), Raw()}}};
}

// Fields 0 … 485 of 1045 and 1046.
inline std::vector<FieldSpec> GalCommon(uint16_t) {
  return {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
          {"Satid", 6, Kind::U, GET(Satid), Raw()},
          {"Week", 12, Kind::U, GET(Week), Raw()},
          {"IODnav", 10, Kind::U, GET(IODnav), Raw()},
          {"SISMA", 8, Kind::U, GET(SISMA), Raw()},
          {"Idot", 14, Kind::S, GET(Idot), Pow2Pi(-43)},
          {"Toc", 14, Kind::U, GET(Toc), Times(60)},
          {"F2", 6, Kind::S, GET(F2), Pow2(-59)},
          {"F1", 21, Kind::S, GET(F1), Pow2(-46)},
          {"F0", 31, Kind::S, GET(F0), Pow2(-34)},
          {"Crs", 16, Kind::S, GET(Crs), Pow2(-5)},
          {"Del_n0", 16, Kind::S, GET(Del_n0), Pow2Pi(-43)},
          {"M0", 32, Kind::S, GET(M0), Pow2Pi(-31)},
          {"Cuc", 16, Kind::S, GET(Cuc), Pow2(-29)},
          {"E", 32, Kind::U, GET(E), Pow2(-33)},
          {"Cus", 16, Kind::S, GET(Cus), Pow2(-29)},
          {"A", 32, Kind::U, GET(A), Pow2(-19)},
          {"Toe", 14, Kind::U, GET(Toe), Times(60)},
          {"Cic", 16, Kind::S, GET(Cic), Pow2(-29)},
          {"OMG0", 32, Kind::S, GET(OMG0), Pow2Pi(-31)},
          {"Cis", 16, Kind::S, GET(Cis), Pow2(-29)},
          {"I0", 32, Kind::S, GET(I0), Pow2Pi(-31)},
          {"Crc", 16, Kind::S, GET(Crc), Pow2(-5)},
          {"OmgSmall", 32, Kind::S, GET(OmgSmall), Pow2Pi(-31)},
          {"OMG_Dot", 24, Kind::S, GET(OMG_Dot), Pow2Pi(-43)},
          {"TGD1", 10, Kind::S, GET(TGD1), Pow2(-32)}};
}

// 1045: E5a health and validity are checked as Svh = h * 2 + d by the test itself.
inline Layout Layout1045() {
  Layout l{1045, GalCommon(1045)};
  l.fields.push_back({"E5a hs", 2, Kind::U, {}, {}});
  l.fields.push_back({"E5a dvs", 1, Kind::U, {}, {}});
  l.fields.push_back({"reserved", 7, Kind::Skip, {}, {}});
  return l;
}

inline Layout Layout1046() {
  Layout l{1046, GalCommon(1046)};
  l.fields.push_back({"TGD2", 10, Kind::S, GET(TGD2), Pow2(-32)});
  l.fields.push_back({"Svh", 2, Kind::U, GET(Svh), Raw()});
  l.fields.push_back({"Dvs_0", 1, Kind::U, GET(Dvs_0), Raw()});
  l.fields.push_back({"Svh_1", 2, Kind::U, GET(Svh_1), Raw()});
  l.fields.push_back({"Dvs_1", 1, Kind::U, GET(Dvs_1), Raw()});
  l.fields.push_back({"reserved", 2, Kind::Skip, {}, {}});
  return l;
}

inline Layout Layout28() {
  return {28,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 6, Kind::U, GET(Satid), Raw()},
           {"Week", 13, Kind::U, GET(Week), Raw()},
           {"Svh", 1, Kind::U, GET(Svh), Raw()},
           {"Sva", 4, Kind::U, GET(Sva), BdsUra},
           {"Idot", 14, Kind::S, GET(Idot), Pow2Pi(-43)},
           {"Aode", 5, Kind::U, GET(Aode), Times(2048)},
           {"Toe", 17, Kind::U, GET(Toe), Times(8)},
           {"F2", 11, Kind::S, GET(F2), Pow2(-66)},
           {"Aodc", 5, Kind::U, GET(Aodc), Raw()},
           {"F1", 22, Kind::S, GET(F1), Pow2(-50)},
           {"Crs", 18, Kind::S, GET(Crs), Pow2(-6)},
           {"F0", 24, Kind::S, GET(F0), Pow2(-33)},
           {"Del_n0", 16, Kind::S, GET(Del_n0), Pow2Pi(-43)},
           {"M0", 32, Kind::S, GET(M0), Pow2Pi(-31)},
           {"OMG_Dot", 24, Kind::S, GET(OMG_Dot), Pow2Pi(-43)},
           {"E", 32, Kind::U, GET(E), Pow2(-33)},
           {"A", 32, Kind::U, GET(A), Pow2(-19)},
           {"OMG0", 32, Kind::S, GET(OMG0), Pow2Pi(-31)},
           {"I0", 32, Kind::S, GET(I0), Pow2Pi(-31)},
           {"OmgSmall", 32, Kind::S, GET(OmgSmall), Pow2Pi(-31)},
           {"Cuc", 18, Kind::S, GET(Cuc), Pow2(-31)},
           {"Cus", 18, Kind::S, GET(Cus), Pow2(-31)},
           {"Toc", 17, Kind::U, GET(Toc), Times(8)},
           {"Cic", 18, Kind::S, GET(Cic), Pow2(-31)},
           {"Cis", 18, Kind::S, GET(Cis), Pow2(-31)},
           {"Crc", 18, Kind::S, GET(Crc), Pow2(-6)},
           {"TGD1", 10, Kind::S, GET(TGD1), Times(1e-10)},
           {"TGD2", 10, Kind::S, GET(TGD2), Times(1e-10)},
           {"spare", 1, Kind::Skip, {}, {}}}};
}

inline Layout Layout29or30(uint16_t msg) {
  return {msg,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 6, Kind::U, GET(Satid), Raw()},
           {"Week", 13, Kind::U, GET(Week), Raw()},
           {"SatType", 2, Kind::U, GET(SatType), Raw()},
           {"Iode", 8, Kind::U, GET(Iode), Raw()},
           {"Top", 11, Kind::U, GET(Top), Raw()},
           {"SISAIoe", 5, Kind::S, GET(SISAIoe), Raw()},
           {"SISAIocb", 5, Kind::S, GET(SISAIocb), Raw()},
           {"SISAIoc1", 3, Kind::U, GET(SISAIoc1), Raw()},
           {"SISAIoc2", 3, Kind::U, GET(SISAIoc2), Raw()},
           {"Idot", 15, Kind::S, GET(Idot), Pow2Pi(-44)},
           {"Toc", 11, Kind::U, GET(Toc), Times(300)},
           {"F2", 11, Kind::S, GET(F2), Pow2(-66)},
           {"F1", 22, Kind::S, GET(F1), Pow2(-50)},
           {"F0", 25, Kind::S, GET(F0), Pow2(-34)},
           {"Iodc", 10, Kind::U, GET(Iodc), Raw()},
           {"Crs", 24, Kind::S, GET(Crs), Pow2(-8)},
           {"Del_n0", 17, Kind::S, GET(Del_n0), Pow2Pi(-44)},
           {"Del_n0_dot", 23, Kind::S, GET(Del_n0_dot), Pow2Pi(-57)},
           {"M0", 33, Kind::S, GET(M0), Pow2Pi(-32)},
           {"Cuc", 21, Kind::S, GET(Cuc), Pow2(-30)},
           {"E", 33, Kind::U, GET(E), Pow2(-34)},
           {"Cus", 21, Kind::S, GET(Cus), Pow2(-30)},
           {"DelA", 26, Kind::S, GET(DelA), Pow2(-9)},
           {"Adot", 25, Kind::S, GET(Adot), Pow2(-21)},
           {"Toe", 11, Kind::U, GET(Toe), Times(300)},
           {"Cic", 16, Kind::S, GET(Cic), Pow2(-30)},
           {"OMG0", 33, Kind::S, GET(OMG0), Pow2Pi(-32)},
           {"Cis", 16, Kind::S, GET(Cis), Pow2(-30)},
           {"I0", 33, Kind::S, GET(I0), Pow2Pi(-32)},
           {"Crc", 24, Kind::S, GET(Crc), Pow2(-8)},
           {"OmgSmall", 33, Kind::S, GET(OmgSmall), Pow2Pi(-32)},
           {"OMG_Dot", 19, Kind::S, GET(OMG_Dot), Pow2Pi(-44)},
           {"TGD1", 12, Kind::S, GET(TGD1), Pow2(-34)},
           {"TGD2", 12, Kind::S, GET(TGD2), Pow2(-34)},
           {"Isc_0", 12, Kind::S, GET(Isc_0), Pow2(-34)},
           {"Svh", 2, Kind::U, GET(Svh), Raw()},
           {"DIF", 1, Kind::U, GET(DIF), Raw()},
           {"SIF", 1, Kind::U, GET(SIF), Raw()},
           {"AIF", 1, Kind::U, GET(AIF), Raw()},
           {"SISMA", 4, Kind::U, GET(SISMA), Raw()}}};
}

inline Layout Layout29Old() {
  return {29,
          {{"MsgId", 12, Kind::U, GET(MsgId), Raw()},
           {"Satid", 6, Kind::U, GET(Satid), Raw()},
           {"Week", 13, Kind::U, GET(Week), Raw()},
           {"SISAIoe", 5, Kind::S, GET(SISAIoe), Raw()},
           {"SISAIocb", 5, Kind::S, GET(SISAIocb), Raw()},
           {"SISAIoc1", 3, Kind::U, GET(SISAIoc1), Raw()},
           {"SISAIoc2", 3, Kind::U, GET(SISAIoc2), Raw()},
           {"Idot", 15, Kind::S, GET(Idot), Pow2Pi(-44)},
           {"Iode", 8, Kind::U, GET(Iode), Raw()},
           {"Toc", 11, Kind::U, GET(Toc), Times(300)},
           {"F2", 11, Kind::S, GET(F2), Pow2(-66)},
           {"F1", 22, Kind::S, GET(F1), Pow2(-50)},
           {"F0", 25, Kind::S, GET(F0), Pow2(-34)},
           {"Iodc", 10, Kind::U, GET(Iodc), Raw()},
           {"Crs", 24, Kind::S, GET(Crs), Pow2(-8)},
           {"Del_n0", 17, Kind::S, GET(Del_n0), Pow2Pi(-44)},
           {"Del_n0_dot", 23, Kind::S, GET(Del_n0_dot), Pow2Pi(-57)},
           {"M0", 33, Kind::S, GET(M0), Pow2Pi(-32)},
           {"Cuc", 21, Kind::S, GET(Cuc), Pow2(-30)},
           {"E", 33, Kind::U, GET(E), Pow2(-34)},
           {"Cus", 21, Kind::S, GET(Cus), Pow2(-30)},
           {"DelA", 26, Kind::S, GET(DelA), Pow2(-9)},
           {"Adot", 25, Kind::S, GET(Adot), Pow2(-21)},
           {"Toe", 11, Kind::U, GET(Toe), Times(300)},
           {"Cic", 16, Kind::S, GET(Cic), Pow2(-30)},
           {"OMG0", 33, Kind::S, GET(OMG0), Pow2Pi(-32)},
           {"Cis", 16, Kind::S, GET(Cis), Pow2(-30)},
           {"I0", 33, Kind::S, GET(I0), Pow2Pi(-32)},
           {"Crc", 24, Kind::S, GET(Crc), Pow2(-8)},
           {"OmgSmall", 33, Kind::S, GET(OmgSmall), Pow2Pi(-32)},
           {"OMG_Dot", 19, Kind::S, GET(OMG_Dot), Pow2Pi(-44)},
           {"TGD1", 12, Kind::S, GET(TGD1), Pow2(-34)},
           {"TGD2", 12, Kind::S, GET(TGD2), Pow2(-34)},
           {"Isc_0", 12, Kind::S, GET(Isc_0), Pow2(-34)},
           {"Isc_1", 12, Kind::S, GET(Isc_1), Pow2(-34)},
           {"Isc_2", 12, Kind::S, GET(Isc_2), Pow2(-34)},
           {"Isc_3", 12, Kind::S, GET(Isc_3), Pow2(-34)},
           {"Isc_4", 12, Kind::S, GET(Isc_4), Pow2(-34)},
           {"Svh", 5, Kind::U, GET(Svh), Raw()},
           {"SISMA", 4, Kind::U, GET(SISMA), Raw()},
           {"Top", 11, Kind::U, GET(Top), Times(300)},
           {"spare", 3, Kind::Skip, {}, {}}}};
}

#undef GET

// ---- Raw values ---------------------------------------------------------

enum class Fill { Random, Max, Min };

// One raw value per field: random within the field's range, the largest value
// (all ones; the largest positive for signed fields) or the smallest (0; the
// most negative). The message number is always the layout's.
inline std::vector<int64_t> RawValues(const Layout& l, Fill fill, uint32_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v;
  for (size_t i = 0; i < l.fields.size(); i++) {
    const FieldSpec& f = l.fields[i];
    if (i == 0) {
      v.push_back(l.msg);
      continue;
    }
    uint32_t w = f.width > 62 ? 62 : f.width;
    int64_t umax = (int64_t(1) << w) - 1;
    int64_t smax = (int64_t(1) << (w - 1)) - 1;
    int64_t x = 0;
    switch (f.kind) {
      case Kind::U:
      case Kind::Skip: x = fill == Fill::Max ? umax : fill == Fill::Min ? 0 : int64_t(rng() & uint64_t(umax)); break;
      case Kind::S:
        x = fill == Fill::Max ? smax : fill == Fill::Min ? -smax - 1 : int64_t(rng() & uint64_t(umax)) - smax - 1;
        break;
      case Kind::SM:
        x = fill == Fill::Max ? smax : fill == Fill::Min ? -smax : int64_t(rng() % uint64_t(2 * smax + 1)) - smax;
        break;
    }
    v.push_back(x);
  }
  return v;
}

// The payload: the fields in order, padded with zero bits to whole bytes.
inline Bytes Encode(const Layout& l, const std::vector<int64_t>& raw) {
  BitWriter w;
  for (size_t i = 0; i < l.fields.size(); i++) {
    if (l.fields[i].kind == Kind::SM) {
      w.PutSM(l.fields[i].width, raw[i]);
    } else {
      w.Put(l.fields[i].width, raw[i]);
    }
  }
  return w.Finish();
}

inline int64_t RawOf(const Layout& l, const std::vector<int64_t>& raw, const std::string& name) {
  for (size_t i = 0; i < l.fields.size(); i++)
    if (l.fields[i].name == name) return raw[i];
  return 0;
}
inline void SetRaw(const Layout& l, std::vector<int64_t>& raw, const std::string& name, int64_t v) {
  for (size_t i = 0; i < l.fields.size(); i++)
    if (l.fields[i].name == name) raw[i] = v;
}

// Sets the orbit fields of a real satellite of the layout's system: √A and e
// for the Keplerian layouts (a nominal orbit, BeiDou and QZSS inclined
// geosynchronous), the position at orbit radius for GLONASS. Frames of random
// content get through the service's plausibility check with these.
inline void SetPlausibleOrbit(const Layout& l, std::vector<int64_t>& raw) {
  double sqrtA = 5153.65, e = 0.01;  // GPS
  switch (l.msg) {
    case 1020: {
      const int64_t radius = int64_t(25510.0 * 2048);  // km in units of 2^-11 km
      SetRaw(l, raw, "Pos0", radius * 3 / 5);
      SetRaw(l, raw, "Pos1", -radius * 4 / 5);
      SetRaw(l, raw, "Pos2", 0);
      return;
    }
    case 1042: sqrtA = 6493.4, e = 0.005; break;
    case 1044: sqrtA = 6493.5, e = 0.075; break;
    case 1045:
    case 1046: sqrtA = 5440.6, e = 0.0003; break;
    default: break;
  }
  SetRaw(l, raw, "A", int64_t(std::ldexp(sqrtA, 19)));
  SetRaw(l, raw, "E", int64_t(std::ldexp(e, 33)));
}

}  // namespace gnsstest
