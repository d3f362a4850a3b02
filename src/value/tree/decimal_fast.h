#pragma once
// Internal: correctly rounded conversion of a decimal mantissa and exponent to
// a double without the general parser, inline for the JSON reader.
#include <bit>
#include <cstdint>

namespace ephgate::value::detail {

// 128-bit powers of five for the decimal exponents -27 to 55, normalised so that
// the top bit is set: 5^q itself for q >= 0 (exact below 2^128), and the
// reciprocal floor(2^(z+127) / 5^-q) + 1 for q < 0 (5^-q < 2^64, z its bit length).
struct Pow5Table {
  static constexpr int kMin = -27, kMax = 55;
  uint64_t hi[kMax - kMin + 1] = {};
  uint64_t lo[kMax - kMin + 1] = {};
  constexpr Pow5Table() {
    using u128 = unsigned __int128;
    for (int q = kMin; q <= kMax; ++q) {
      u128 v = 1;
      if (q >= 0) {
        for (int i = 0; i < q; ++i) v *= 5;
        while (!(v >> 127)) v <<= 1;
      } else {
        uint64_t d = 1;
        for (int i = 0; i < -q; ++i) d *= 5;
        int z = 0;
        while ((u128{1} << z) < d) ++z;
        // Long division of 2^(z+127) by d, one bit at a time.
        u128 quot = 0, rem = 1;
        for (int bit = z + 127; bit >= 0; --bit) {
          quot <<= 1;
          if (rem >= d) {
            rem -= d;
            quot |= 1;
          }
          if (bit) rem <<= 1;
        }
        v = quot + 1;
      }
      hi[q - kMin] = static_cast<uint64_t>(v >> 64);
      lo[q - kMin] = static_cast<uint64_t>(v);
    }
  }
};
inline constexpr Pow5Table kPow5{};

inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The Eisel-Lemire method: the nearest double of w x 10^q (w != 0) from one or
// two 64 x 64-bit products; exact for the exponents of the table.
inline bool EiselLemire(uint64_t w, int q, bool neg, double& out) {
  if (q < Pow5Table::kMin || q > Pow5Table::kMax) return false;
  int lz = __builtin_clzll(w);
  w <<= lz;
  unsigned __int128 p = static_cast<unsigned __int128>(w) * kPow5.hi[q - Pow5Table::kMin];
  uint64_t hi = static_cast<uint64_t>(p >> 64), lo = static_cast<uint64_t>(p);
  if ((hi & 0x1FF) == 0x1FF) {
    unsigned __int128 p2 = static_cast<unsigned __int128>(w) * kPow5.lo[q - Pow5Table::kMin];
    uint64_t hi2 = static_cast<uint64_t>(p2 >> 64);
    lo += hi2;
    if (hi2 > lo) ++hi;
  }
  int upperbit = static_cast<int>(hi >> 63);
  int shift = upperbit + 9;
  uint64_t mantissa = hi >> shift;
  int power2 = (((152170 + 65536) * q) >> 16) + 63 + upperbit - lz + 1023;
  if (power2 <= 0) return false;
  // A tie between two doubles rounds to even.
  if (lo <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == hi) mantissa &= ~uint64_t{1};
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (uint64_t{2} << 52)) {
    mantissa = uint64_t{1} << 52;
    ++power2;
  }
  mantissa &= ~(uint64_t{1} << 52);
  if (power2 >= 0x7FF) return false;
  out = std::bit_cast<double>(mantissa | (static_cast<uint64_t>(power2) << 52) | (neg ? uint64_t{1} << 63 : 0));
  return true;
}

// mant x 10^e10, correctly rounded, when no general parser is needed.
inline bool DecimalToDouble(uint64_t mant, int e10, bool neg, double& v) {
  if (mant == 0) {
    v = neg ? -0.0 : 0.0;
    return true;
  }
  // Exact when the mantissa and the power of ten are both exact doubles.
  if (mant <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    double d = static_cast<double>(mant);
    d = e10 < 0 ? d / kExactPow10[-e10] : d * kExactPow10[e10];
    v = neg ? -d : d;
    return true;
  }
  return EiselLemire(mant, e10, neg, v);
}

}  // namespace ephgate::value::detail
