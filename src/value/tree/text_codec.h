#pragma once
// Internal: the output buffer of the JSON writers, UTF-8 decoding and the JSON
// string escaper, shared by the writers and the public escape helper.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"

namespace ephgate::value::detail {

// Appends to a std::string through a raw pointer; Finish() trims the unused tail.
class OutBuf {
 public:
  explicit OutBuf(std::string& s) : s_(s) {
    size_t off = s.size();
    s.resize(off + 256 > s.capacity() ? off + 256 : s.capacity());
    p_ = s.data() + off;
    end_ = s.data() + s.size();
  }
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { Finish(); }
  void Finish() {
    if (p_) {
      s_.resize(static_cast<size_t>(p_ - s_.data()));
      p_ = end_ = nullptr;
    }
  }
  // Room for n more bytes; returns the write position.
  char* Ensure(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void Advance(size_t n) { p_ += n; }
  void Put(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
  }
  void Write(const char* d, size_t n) {
    if (n == 0) return;
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void Write(std::string_view v) { Write(v.data(), v.size()); }

 private:
  void grow(size_t n) {
    size_t off = static_cast<size_t>(p_ - s_.data());
    size_t want = off + n;
    size_t sz = s_.size() * 2;
    if (sz < want + 256) sz = want + 256;
    s_.resize(sz);
    p_ = s_.data() + off;
    end_ = s_.data() + s_.size();
  }
  std::string& s_;
  char* p_;
  char* end_;
};

// Decodes the UTF-8 sequence at p (p < e): the code point and its length, or
// false when the byte does not begin a valid sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF).
inline bool DecodeUtf8(const unsigned char* p, const unsigned char* e, uint32_t& r, size_t& len) {
  unsigned c0 = p[0];
  auto cont = [](unsigned c) { return (c & 0xC0) == 0x80; };
  size_t avail = static_cast<size_t>(e - p);
  if (c0 < 0x80) {
    r = c0;
    len = 1;
    return true;
  }
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (avail < 2 || !cont(p[1])) return false;
    r = ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
    len = 2;
    return true;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (avail < 3) return false;
    unsigned c1 = p[1];
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(p[2])) return false;
    r = ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F);
    len = 3;
    return true;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (avail < 4) return false;
    unsigned c1 = p[1];
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(p[2]) || !cont(p[3])) return false;
    r = ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    len = 4;
    return true;
  }
  return false;
}

// Writes the UTF-8 encoding of r (U+FFFD for surrogates and values beyond U+10FFFF)
// into d (room for 4) and returns its length.
inline size_t EncodeUtf8(char* d, uint32_t r) {
  if (r < 0x80) {
    d[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    d[0] = static_cast<char>(0xC0 | (r >> 6));
    d[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (r >> 12));
    d[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  d[0] = static_cast<char>(0xF0 | (r >> 18));
  d[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Length of the run at the start of [p, e) that needs no escaping: bytes from
// 0x20 to 0x7F other than '"' and '\\'.
inline size_t PlainRun(const unsigned char* p, const unsigned char* e) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (e - q >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed compare: bytes from 0x80 count as below 0x20 as well.
    __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash)), _mm_cmplt_epi8(x, space));
    int mask = _mm_movemask_epi8(m);
    if (mask) return static_cast<size_t>(q - p) + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    q += 16;
  }
#endif
  while (q < e && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
  return static_cast<size_t>(q - p);
}

inline void PutU4(OutBuf& out, uint32_t v) {
  char* d = out.Ensure(6);
  d[0] = '\\';
  d[1] = 'u';
  d[2] = kHexUpper[(v >> 12) & 15];
  d[3] = kHexUpper[(v >> 8) & 15];
  d[4] = kHexUpper[(v >> 4) & 15];
  d[5] = kHexUpper[v & 15];
  out.Advance(6);
}

// Appends s escaped for a JSON string body (see EscapeJsonbyte).
inline void EscapeJson(OutBuf& out, std::string_view sv, bool unicode) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sv.data());
  const unsigned char* e = p + sv.size();
  while (p < e) {
    size_t run = PlainRun(p, e);
    if (run) {
      out.Write(reinterpret_cast<const char*>(p), run);
      p += run;
      if (p == e) break;
    }
    unsigned c = *p;
    if (c < 0x80) {
      char esc = 0;
      switch (c) {
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case '\b': esc = 'b'; break;
        case '\t': esc = 't'; break;
        case '\n': esc = 'n'; break;
        case '\f': esc = 'f'; break;
        case '\r': esc = 'r'; break;
        default: break;
      }
      if (esc) {
        char* d = out.Ensure(2);
        d[0] = '\\';
        d[1] = esc;
        out.Advance(2);
      } else {
        PutU4(out, c);
      }
      ++p;
      continue;
    }
    uint32_t r;
    size_t len;
    bool ok = DecodeUtf8(p, e, r, len);
    if (!ok) {
      r = 0xFFFD;
      len = 1;
    }
    if (unicode) {
      if (r < 0x10000) {
        PutU4(out, r);
      } else {
        uint32_t v = r - 0x10000;
        PutU4(out, 0xD800 + (v >> 10));
        PutU4(out, 0xDC00 + (v & 0x3FF));
      }
    } else if (ok) {
      out.Write(reinterpret_cast<const char*>(p), len);
    } else {
      out.Write("\xEF\xBF\xBD", 3);
    }
    p += len;
  }
}

}  // namespace ephgate::value::detail
