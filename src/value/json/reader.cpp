#include "value/json/reader.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "value/tree/cache.h"
#include "value/tree/decimal_fast.h"
#include "value/tree/json_date.h"
#include "value/tree/number_text.h"
#include "value/tree/text_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ephgate::value {

const NoDestructor<Error> errInvalidJsonKept(Error::New("无效的Json"));
const Error& ErrInvalidJson = *errInvalidJsonKept;

std::string_view String(JsonErrType t) {
  switch (t) {
    case JsonErrObjectEnd: return "缺少对象的结束返回符}";
    case JsonErrArrayEnd: return "缺少数组结构的结束返回符]";
    case JsonErrKeyStart: return "缺少键值开始的\"";
    case JsonErrKeyEnd: return "缺少键值结束的\"";
    case JsonErrStrStart: return "缺少字符串开始\"";
    case JsonErrStrEnd: return "缺少字符串结束\"";
    case JsonErrKVSep: return "缺少键值分隔符：";
    case JsonErrValueSep: return "缺少值分隔符,";
    case JsonErrTooDeep: return "Json嵌套层数超过1024层";
    case JsonErrNumber: return "无效的数字";
    default: return "未知的错误";
  }
}

std::string ErrorParseJson::Error() const {
  size_t from = InvalidIndex < 0 ? 0 : static_cast<size_t>(InvalidIndex);
  if (from > parseB.size()) from = parseB.size();
  std::string excerpt = parseB.substr(from, 32);
  return Sprintf("解析在数据%s处发生错误：%s", excerpt, std::string(String(Type)));
}

namespace {

// Bytes of a number run: digits, signs, point, exponent letters.
struct CharTables {
  bool num[256] = {};
  bool blank[256] = {};
  constexpr CharTables() {
    for (int c = '0'; c <= '9'; ++c) num[c] = true;
    num[static_cast<unsigned char>('+')] = num[static_cast<unsigned char>('-')] = true;
    num[static_cast<unsigned char>('.')] = num[static_cast<unsigned char>('e')] = num[static_cast<unsigned char>('E')] =
        true;
    blank[static_cast<unsigned char>(' ')] = blank[static_cast<unsigned char>('\t')] = true;
    blank[static_cast<unsigned char>('\n')] = blank[static_cast<unsigned char>('\r')] = true;
  }
};
constexpr CharTables kTab;

// The value of the eight ASCII digits of a little-endian word (first digit in
// the lowest byte).
inline uint32_t eightDigitsValue(uint64_t w) {
  const uint64_t mask = 0x000000FF000000FFULL;
  const uint64_t mul1 = 0x000F424000000064ULL;  // 100 + (1000000 << 32)
  const uint64_t mul2 = 0x0000271000000001ULL;  // 1 + (10000 << 32)
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);
  return static_cast<uint32_t>((((w & mask) * mul1) + (((w >> 16) & mask) * mul2)) >> 32);
}

// How many of the bytes of w, from the lowest, are ASCII digits.
inline unsigned leadingDigits(uint64_t w) {
  uint64_t x = ((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ^
               0x3333333333333333ULL;
  return x ? static_cast<unsigned>(__builtin_ctzll(x)) / 8 : 8;
}

constexpr uint64_t kPow10U[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr uint64_t kPow10Big[] = {1ULL,
                                  10ULL,
                                  100ULL,
                                  1000ULL,
                                  10000ULL,
                                  100000ULL,
                                  1000000ULL,
                                  10000000ULL,
                                  100000000ULL,
                                  1000000000ULL,
                                  10000000000ULL,
                                  100000000000ULL,
                                  1000000000000ULL,
                                  10000000000000ULL,
                                  100000000000000ULL,
                                  1000000000000000ULL,
                                  10000000000000000ULL};

// The first k (1 to 8) digits of w as the eight digits of a word, '0' bytes
// ahead of them.
inline uint64_t lowDigits(uint64_t w, unsigned k) {
  return k == 8 ? w : (w << (8 * (8 - k))) | (0x3030303030303030ULL >> (8 * k));
}

// Reads digits at q into mant while fewer than `room` have been taken; returns
// how many were read and moves q past them.
inline size_t readDigits(const char*& q, const char* end, uint64_t& mant, size_t room) {
  size_t n = 0;
  while (n < room && end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    unsigned k = leadingDigits(w);
    if (k > room - n) k = static_cast<unsigned>(room - n);
    if (k == 0) return n;
    // The k digits, with '0' bytes shifted in ahead of them.
    uint64_t v = k == 8 ? w : (w << (8 * (8 - k))) | (0x3030303030303030ULL >> (8 * k));
    mant = mant * kPow10U[k] + eightDigitsValue(v);
    q += k;
    n += k;
    if (k < 8) return n;
  }
  while (n < room && q < end && static_cast<unsigned>(*q - '0') < 10) {
    mant = mant * 10 + static_cast<unsigned>(*q - '0');
    ++q;
    ++n;
  }
  return n;
}

bool hex4(const char* p, uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexDigitValue(p[i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

// Per-thread work stacks of the reader.
struct Scratch {
  std::vector<strkv> ents;
  std::vector<TqValue*> elems;
  std::string buf;
  bool busy = false;
};
thread_local Scratch t_scratch;

}  // namespace

class JsonParser {
 public:
  enum class Mode { Copy, Share };

  JsonParser(const char* b, size_t n, ValueCache* cache, Mode mode, RefHolder* keeper, Scratch& sc)
      : p_(b), end_(b + n), cache_(cache), mode_(mode), keeper_(keeper), sc_(sc) {
    // Borrowed texts of the cache's nodes point into the input: the cache keeps it.
    if (cache_ && keeper_ && mode_ == Mode::Share) {
      keeper_->Ref();
      cache_->keep(keeper_);
    }
  }

  // The whole document; null on error.
  TqValue* Top() {
    skip();
    TqValue* v = value();
    if (!v) return nullptr;
    const char* ws = p_;
    skip();
    if (p_ != end_) {
      fail(JsonErrUnknown, ws);
      release(v);
      return nullptr;
    }
    return v;
  }

  // The top value into n (cleared by the caller); false on error.
  bool Into(TqValue* n) {
    skip();
    if (p_ == end_) return true;
    switch (*p_) {
      case '{':
        ++p_;
        n->Reset(TypeObject);
        return object(n) != nullptr;
      case '[':
        ++p_;
        n->Reset(TypeArray);
        return array(n) != nullptr;
      case '"': ++p_; return stringValue(n) != nullptr;
      case 't':
        if (word("true")) return n->Reset(TypeTrue), true;
        break;
      case 'f':
        if (word("false")) return n->Reset(TypeFalse), true;
        break;
      case 'n':
        if (word("null")) return n->Reset(TypeNull), true;
        if (word("nan")) return n->Reset(TypeNaN), true;
        break;
      default: return number(n) != nullptr;
    }
    failPlain(Error::New("无效的Json格式"));
    return false;
  }

  bool TookNode() const { return took_node_; }

  // Ends the root's ownership of its cache without touching the tree: nothing
  // takes nodes from the cache any more, and it goes back to the pool with
  // its last node.
  static void Detach(TqValue* root, ValueCache* c) {
    root->flags_ = static_cast<uint8_t>((root->flags_ & ~TqValue::kRoot) | TqValue::kTop);
    c->root_ = nullptr;
    // The root still lives, so this never empties the count.
    c->live_.fetch_sub(c->credit_, std::memory_order_acq_rel);
    c->credit_ = 0;
  }

  static void DropAll(Scratch& sc) {
    for (auto& e : sc.ents) {
      e.K.Release();
      release(e.V);
    }
    sc.ents.clear();
    for (TqValue* v : sc.elems) release(v);
    sc.elems.clear();
  }

  // The error of a failed read.
  Error err;
  bool syntax = false;
  ErrorParseJson info;

 private:
  static void release(TqValue* v) {
    if (v && v->dropRef()) TqValue::destroy(v);
  }

  void skip() {
    while (p_ < end_ && kTab.blank[static_cast<unsigned char>(*p_)]) ++p_;
  }
  // A syntax error at the skip that began at ws (the excerpt starts at its last blank).
  void fail(JsonErrType t, const char* ws) {
    syntax = true;
    info.Type = t;
    size_t skipped = static_cast<size_t>(p_ - ws);
    info.InvalidIndex = skipped ? static_cast<int64_t>(skipped - 1) : 0;
    size_t keep = static_cast<size_t>(end_ - ws);
    size_t want = static_cast<size_t>(info.InvalidIndex) + 32;
    info.parseB.assign(ws, keep < want ? keep : want);
    err = Error::New(info.Error());
  }
  // A string error: no excerpt; the index counts the bytes after the opening quote.
  void failString(JsonErrType t, const char* after_quote) {
    syntax = true;
    info.Type = t;
    info.InvalidIndex = static_cast<int64_t>(end_ - after_quote);
    info.parseB.clear();
    err = Error::New(info.Error());
  }
  void failEmpty() {
    syntax = true;
    info.Type = JsonErrObjectEnd;
    info.InvalidIndex = 0;
    info.parseB.clear();
    err = Error::New(info.Error());
  }
  void failPlain(const Error& e) {
    syntax = false;
    err = e;
  }

  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  TqValue* node(ValueType k) {
    took_node_ = took_node_ || cache_ != nullptr;
    return getValueRaw(cache_, k);
  }

  // A text for a node of this read from bytes of the input (or of the work buffer when decoded).
  Text makeText(const char* s, size_t n, bool from_input) {
    if (n <= Text::kInlineMax) return Text::Inline(s, n);
    if (n > UINT32_MAX) return Text::Copy(std::string_view(s, n));
    if (from_input && mode_ == Mode::Share) {
      return cache_ ? Text::Borrowed(s, n) : Text::Counted(s, n, keeper_);
    }
    if (cache_) {
      char* d = cache_->arenaAlloc(n);
      std::memcpy(d, s, n);
      return Text::Borrowed(d, n);
    }
    return Text::Copy(std::string_view(s, n));
  }

  TqValue* value() {
    if (p_ == end_) {
      failEmpty();
      return nullptr;
    }
    switch (*p_) {
      case '{': ++p_; return object(nullptr);
      case '[': ++p_; return array(nullptr);
      case '"': ++p_; return stringValue(nullptr);
      case 't':
        if (word("true")) return SharedTrue();
        failPlain(ErrInvalidJson);
        return nullptr;
      case 'f':
        if (word("false")) return SharedFalse();
        failPlain(ErrInvalidJson);
        return nullptr;
      case 'n':
        if (word("null")) return SharedNull();
        if (word("nan")) return SharedNaN();
        failPlain(ErrInvalidJson);
        return nullptr;
      default: return number(nullptr);
    }
  }

  // A member or element: numbers, the most frequent values, without the
  // dispatch of value().
  TqValue* element() {
    if (p_ != end_ && (static_cast<unsigned>(*p_ - '0') < 10 || *p_ == '-')) return number(nullptr);
    return value();
  }

  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      fail(JsonErrTooDeep, p_);
      return false;
    }
    return true;
  }

  void dropEntries(size_t base) {
    auto& e = sc_.ents;
    for (size_t i = base; i < e.size(); ++i) {
      e[i].K.Release();
      release(e[i].V);
    }
    e.resize(base);
  }
  void dropElems(size_t base) {
    auto& e = sc_.elems;
    for (size_t i = base; i < e.size(); ++i) release(e[i]);
    e.resize(base);
  }

  // Room in the cache's arena; small pieces from the current chunk in line.
  char* arenaTake(size_t n) {
    size_t r = (n + 7) & ~size_t{7};
    auto& ar = cache_->arena_;
    if (r <= 256 && !ar.empty() && ar.back().n - cache_->arena_used_ >= r) {
      char* p = ar.back().p + cache_->arena_used_;
      cache_->arena_used_ += r;
      return p;
    }
    return cache_->arenaAlloc(n);
  }

  // Moves the entries above base into obj's storage.
  void finishObj(TqValue* obj, size_t base) {
    auto& e = sc_.ents;
    size_t n = e.size() - base;
    if (n == 0) return;
    if (n > UINT32_MAX) Panic("value container too large");
    auto& o = obj->u_.obj;
    if (o.cap < n || (obj->flags_ & TqValue::kArenaList)) {
      strkv* d;
      bool arena = cache_ && obj->cache_ == cache_;
      if (arena) {
        d = reinterpret_cast<strkv*>(arenaTake(n * sizeof(strkv)));
      } else {
        d = static_cast<strkv*>(std::malloc(n * sizeof(strkv)));
        if (!d) throw std::bad_alloc();
      }
      if (o.data)
        obj->freeListStorage();
      else
        obj->flags_ &= static_cast<uint8_t>(~TqValue::kArenaList);
      if (arena) obj->flags_ |= TqValue::kArenaList;
      o.data = d;
      o.cap = static_cast<uint32_t>(n);
    }
    std::memcpy(static_cast<void*>(o.data), e.data() + base, n * sizeof(strkv));
    o.size = static_cast<uint32_t>(n);
    e.resize(base);
  }
  void finishArr(TqValue* arr, size_t base) {
    auto& e = sc_.elems;
    size_t n = e.size() - base;
    if (n == 0) return;
    if (n > UINT32_MAX) Panic("value container too large");
    auto& a = arr->u_.arr;
    if (a.cap < n || (arr->flags_ & TqValue::kArenaList)) {
      TqValue** d;
      bool arena = cache_ && arr->cache_ == cache_;
      if (arena) {
        d = reinterpret_cast<TqValue**>(arenaTake(n * sizeof(TqValue*)));
      } else {
        d = static_cast<TqValue**>(std::malloc(n * sizeof(TqValue*)));
        if (!d) throw std::bad_alloc();
      }
      if (a.data)
        arr->freeListStorage();
      else
        arr->flags_ &= static_cast<uint8_t>(~TqValue::kArenaList);
      if (arena) arr->flags_ |= TqValue::kArenaList;
      a.data = d;
      a.cap = static_cast<uint32_t>(n);
    }
    TqValue* const* src = e.data() + base;
    if (n <= 8) {
      for (size_t i = 0; i < n; ++i) a.data[i] = src[i];
    } else {
      std::memcpy(static_cast<void*>(a.data), src, n * sizeof(TqValue*));
    }
    a.size = static_cast<uint32_t>(n);
    e.resize(base);
  }

  TqValue* object(TqValue* target) {
    if (!enter()) return nullptr;
    const char* ws = p_;
    skip();
    if (p_ == end_) {
      fail(JsonErrObjectEnd, ws);
      return nullptr;
    }
    TqValue* obj = target ? target : node(TypeObject);
    size_t base = sc_.ents.size();
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return obj;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') {
        fail(JsonErrKeyStart, ws);
        break;
      }
      ++p_;
      Text key;
      if (!stringText(key)) break;
      sc_.ents.push_back(strkv{key, nullptr});
      ws = p_;
      skip();
      if (p_ == end_ || *p_ != ':') {
        fail(JsonErrKVSep, ws);
        break;
      }
      ++p_;
      skip();
      TqValue* v = element();
      if (!v) break;
      sc_.ents.back().V = v;
      ws = p_;
      skip();
      if (p_ == end_) {
        fail(JsonErrObjectEnd, ws);
        break;
      }
      if (*p_ == ',') {
        ++p_;
        ws = p_;
        skip();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        finishObj(obj, base);
        --depth_;
        return obj;
      }
      fail(JsonErrValueSep, ws);
      break;
    }
    dropEntries(base);
    if (!target) release(obj);
    return nullptr;
  }

  TqValue* array(TqValue* target) {
    if (!enter()) return nullptr;
    const char* ws = p_;
    skip();
    if (p_ == end_) {
      fail(JsonErrArrayEnd, ws);
      return nullptr;
    }
    TqValue* arr = target ? target : node(TypeArray);
    size_t base = sc_.elems.size();
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return arr;
    }
    for (;;) {
      TqValue* v = element();
      if (!v) break;
      sc_.elems.push_back(v);
      // Compact text: the separator right after the value.
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skip();
        continue;
      }
      ws = p_;
      skip();
      if (p_ == end_) {
        fail(JsonErrArrayEnd, ws);
        break;
      }
      if (*p_ == ',') {
        ++p_;
        skip();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        finishArr(arr, base);
        --depth_;
        return arr;
      }
      fail(JsonErrValueSep, ws);
      break;
    }
    dropElems(base);
    if (!target) release(arr);
    return nullptr;
  }

  // The body of a string (p_ after the opening quote); p_ ends after the closing quote.
  bool stringText(Text& out) {
    const char* s = p_;
    const char* q = s;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
    while (end_ - q >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
      int mask = _mm_movemask_epi8(m);
      if (mask) {
        q += __builtin_ctz(static_cast<unsigned>(mask));
        goto found;
      }
      q += 16;
    }
#endif
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
#if defined(__SSE2__)
  found:
#endif
    if (q == end_) {
      failString(JsonErrKeyStart, s);
      return false;
    }
    if (*q == '"') {
      out = makeText(s, static_cast<size_t>(q - s), true);
      p_ = q + 1;
      return true;
    }
    if (*q != '\\') {
      failString(JsonErrUnknown, s);
      return false;
    }
    return slowString(s, q, out);
  }

  // A string with escapes, decoded from s; the part before q has none.
  bool slowString(const char* s, const char* q, Text& out) {
    std::string& b = sc_.buf;
    b.assign(s, static_cast<size_t>(q - s));
    const char* i = q;
    while (i < end_) {
      char c = *i;
      if (c == '"') {
        out = makeText(b.data(), b.size(), false);
        p_ = i + 1;
        return true;
      }
      if (c != '\\') {
        const char* r = i + 1;
        while (r < end_ && *r != '"' && *r != '\\') ++r;
        b.append(i, static_cast<size_t>(r - i));
        i = r;
        continue;
      }
      if (end_ - i < 2) break;
      char e = i[1];
      char one = 0;
      switch (e) {
        case '"': one = '"'; break;
        case '/': one = '/'; break;
        case '\\': one = '\\'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        default: break;
      }
      if (one) {
        b.push_back(one);
        i += 2;
        continue;
      }
      uint32_t code;
      if (e != 'u' || end_ - i < 6 || !hex4(i + 2, code)) break;
      i += 6;
      if (code >= 0xD800 && code <= 0xDBFF && end_ - i >= 6 && i[0] == '\\' && i[1] == 'u') {
        uint32_t low;
        if (hex4(i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      char u[4];
      b.append(u, detail::EncodeUtf8(u, code));
    }
    failString(JsonErrKeyStart, s);
    return false;
  }

  TqValue* stringValue(TqValue* target) {
    Text t;
    if (!stringText(t)) return nullptr;
    std::string_view v = t.view();
    int64_t ns;
    if (v.size() >= 6 && (v[0] == 'D' || v[0] == '/') && ParseJsonTimeNs(v, ns)) {
      t.Release();
      TqValue* n = target ? target : node(TypeDateTime);
      if (target) n->Reset(TypeDateTime);
      n->u_.bits = static_cast<uint64_t>(ns);
      return n;
    }
    TqValue* n = target ? target : node(TypeString);
    if (target) n->Reset(TypeString);
    n->u_.text = t;
    return n;
  }

  TqValue* number(TqValue* target) {
    const char* s = p_;
    const char* q = s;
    bool neg = false;
    if (q < end_ && *q == '-') {
      neg = true;
      ++q;
    }
    // The common float of a few integer digits, a point and up to sixteen
    // fraction digits, read from three words whose loads do not wait on each
    // other.
    if (end_ - q >= 24) {
      uint64_t w0;
      std::memcpy(&w0, q, 8);
      unsigned k0 = leadingDigits(w0);
      if (k0 >= 1 && k0 < 8 && q[k0] == '.') {
        const char* f = q + k0 + 1;
        uint64_t w1, w2;
        std::memcpy(&w1, f, 8);
        std::memcpy(&w2, f + 8, 8);
        unsigned k1 = leadingDigits(w1);
        unsigned k2 = leadingDigits(w2);
        if (k1 < 8) k2 = 0;
        unsigned nf = k1 + k2;
        if (nf >= 1 && k0 + nf <= 19 && nf < 16) {
          // The byte after the digits, from the words already loaded.
          unsigned char c = static_cast<unsigned char>(k1 < 8 ? w1 >> (8 * k1) : w2 >> (8 * k2));
          if (!kTab.num[c]) {
            uint64_t iv = eightDigitsValue(lowDigits(w0, k0));
            uint64_t fv = eightDigitsValue(lowDigits(w1, k1));
            if (k2) fv = fv * kPow10U[k2] + eightDigitsValue(lowDigits(w2, k2));
            uint64_t mant = iv * kPow10Big[nf] + fv;
            double d;
            if (detail::DecimalToDouble(mant, -static_cast<int>(nf), neg, d)) {
              p_ = f + nf;
              return doubleNode(target, d);
            }
          }
        }
      }
    }
    uint64_t mant = 0;
    size_t digits = readDigits(q, end_, mant, 19);
    bool more = q < end_ && static_cast<unsigned>(*q - '0') < 10;  // a 20th digit
    if (!more && (q == end_ || !kTab.num[static_cast<unsigned char>(*q)])) {
      p_ = q;
      if (digits >= 1 && digits <= 18) {
        return intNode(target, neg ? -static_cast<int64_t>(mant) : static_cast<int64_t>(mant));
      }
      if (digits == 0) return special(target, q, neg);
      return runNumber(target, s, q, false);
    }
    // A float in the usual form, read in the same pass when its value is exact
    // without the general parser; anything else goes the long way.
    if (!more && digits >= 1) {
      int e10 = 0;
      bool ok = true;
      if (*q == '.') {
        ++q;
        size_t nf = readDigits(q, end_, mant, 19 - digits);
        e10 = -static_cast<int>(nf);
        ok = nf > 0 && !(q < end_ && static_cast<unsigned>(*q - '0') < 10);
      }
      if (ok && q < end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        bool eneg = false;
        if (q < end_ && (*q == '+' || *q == '-')) eneg = *q++ == '-';
        const char* es = q;
        int ex = 0;
        while (q < end_ && static_cast<unsigned>(*q - '0') < 10) {
          if (ex < 100000) ex = ex * 10 + (*q - '0');
          ++q;
        }
        ok = q != es;
        e10 += eneg ? -ex : ex;
      }
      double d;
      if (ok && (q == end_ || !kTab.num[static_cast<unsigned char>(*q)]) &&
          detail::DecimalToDouble(mant, e10, neg, d)) {
        p_ = q;
        return doubleNode(target, d);
      }
    }
    return complexNumber(target, s);
  }

  TqValue* doubleNode(TqValue* target, double d) {
    TqValue* n = target ? target : node(TypeDouble);
    if (target) n->Reset(TypeDouble);
    n->u_.bits = std::bit_cast<uint64_t>(d);
    return n;
  }

  __attribute__((noinline)) TqValue* complexNumber(TqValue* target, const char* s) {
    const char* q = s;
    bool is_float = false;
    while (q < end_ && kTab.num[static_cast<unsigned char>(*q)]) {
      is_float = is_float || *q == '.' || *q == 'e' || *q == 'E';
      ++q;
    }
    size_t len = static_cast<size_t>(q - s);
    if (len == 0 || (len == 1 && (*s == '+' || *s == '-'))) return special(target, q, len == 1 && *s == '-');
    if (!wellFormed(s, q)) {
      // Never a silent 0: a setting or a request body would change meaning.
      p_ = s;
      fail(JsonErrNumber, s);
      return nullptr;
    }
    p_ = q;
    return runNumber(target, s, q, is_float);
  }

  // Whether the run s … e is a JSON number: an optional '-', digits (leading
  // zeros allowed), an optional fraction and an optional exponent, each with
  // at least one digit.
  static bool wellFormed(const char* s, const char* e) {
    auto digits = [&s, e] {
      const char* d = s;
      while (s < e && static_cast<unsigned>(*s - '0') < 10) ++s;
      return s != d;
    };
    if (s < e && *s == '-') ++s;
    if (!digits()) return false;
    if (s < e && *s == '.') {
      ++s;
      if (!digits()) return false;
    }
    if (s < e && (*s == 'e' || *s == 'E')) {
      ++s;
      if (s < e && (*s == '+' || *s == '-')) ++s;
      if (!digits()) return false;
    }
    return s == e;
  }

  __attribute__((noinline)) TqValue* runNumber(TqValue* target, const char* s, const char* q, bool is_float) {
    std::string_view run(s, static_cast<size_t>(q - s));
    if (!is_float) {
      int64_t v;
      IntParse r = ParseInt64Fast(run, v);
      if (r == IntParse::Ok) return intNode(target, v);
      if (r == IntParse::Syntax) return intNode(target, 0);
      // Too large for 64 bits: kept as a double.
    }
    double d;
    if (!ParseFloatFast(run, d)) d = 0;
    return doubleNode(target, d);
  }

  TqValue* intNode(TqValue* target, int64_t v) {
    TqValue* n = target ? target : node(TypeInt);
    if (target) n->Reset(TypeInt);
    n->u_.bits = static_cast<uint64_t>(v);
    return n;
  }

  // inf or nan after an empty run or a lone sign at q (neg: the sign was '-').
  // Minus infinity keeps its sign as a double node; the writers write it as
  // -Inf, which reads back the same.
  __attribute__((noinline)) TqValue* special(TqValue* target, const char* q, bool neg) {
    if (end_ - q >= 3) {
      char w[3];
      for (int i = 0; i < 3; ++i) {
        char c = q[i];
        w[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      }
      ValueType k = TypeNull;
      if (std::memcmp(w, "inf", 3) == 0) k = TypeInf;
      if (std::memcmp(w, "nan", 3) == 0) k = TypeNaN;
      if (k != TypeNull) {
        p_ = q + 3;
        if (k == TypeInf && neg) return doubleNode(target, -std::numeric_limits<double>::infinity());
        if (!target) return SharedOf(k);
        target->Reset(k);
        return target;
      }
    }
    failPlain(Error::New("无效的Json格式"));
    return nullptr;
  }

  const char* p_;
  const char* end_;
  ValueCache* cache_;
  Mode mode_;
  RefHolder* keeper_;
  Scratch& sc_;
  int depth_ = 0;
  bool took_node_ = false;
};

struct JsonReadAccess {
  static void MarkPristine(ValueCache* c) { c->pristine_.store(true, std::memory_order_relaxed); }
  static void Detach(TqValue* root, ValueCache* c) { JsonParser::Detach(root, c); }
};

namespace {

// Scratch for one read: the thread's own, or a fresh one when a read runs
// inside another on the same thread.
class ScratchLease {
 public:
  ScratchLease() {
    if (!t_scratch.busy) {
      s_ = &t_scratch;
      s_->busy = true;
    } else {
      own_ = std::make_unique<Scratch>();
      s_ = own_.get();
    }
  }
  ~ScratchLease() {
    // What a read left behind when it was cut short by an exception.
    JsonParser::DropAll(*s_);
    if (!own_) {
      s_->busy = false;
      if (s_->buf.capacity() > (1 << 20)) std::string().swap(s_->buf);
      if (s_->ents.capacity() > 65536) std::vector<strkv>().swap(s_->ents);
      if (s_->elems.capacity() > 65536) std::vector<TqValue*>().swap(s_->elems);
    }
  }
  Scratch& get() { return *s_; }

 private:
  Scratch* s_;
  std::unique_ptr<Scratch> own_;
};

JsonReadResult readWith(const char* b, size_t n, bool useCache, JsonParser::Mode mode, RefHolder* keeper,
                        bool detach = false) {
  JsonReadResult res;
  ValueCache* c = useCache ? getCache() : nullptr;
  ScratchLease lease;
  JsonParser p(b, n, c, mode, keeper, lease.get());
  TqValue* v = p.Top();
  bool took = p.TookNode();
  if (v) {
    // A new tree that is all of its cache.
    if (c && took) {
      JsonReadAccess::MarkPristine(c);
      if (detach) JsonReadAccess::Detach(v, c);
    }
    res.value = TqValuePtr::Adopt(v);
  } else {
    res.err = p.err;
    res.syntax = p.syntax;
    res.detail = std::move(p.info);
  }
  // A cache that gave out nodes returns to the pool with them.
  if (c && !took) ReleaseCache(c);
  return res;
}

JsonReadResult readView(std::string_view b, bool useCache, bool share) {
  if (!share) return readWith(b.data(), b.size(), useCache, JsonParser::Mode::Copy, nullptr);
  // One copy of the whole input, shared by the texts that point into it.
  HeapBlob* blob = HeapBlob::Make(b.data(), b.size());
  JsonReadResult r = readWith(blob->data(), blob->size(), useCache, JsonParser::Mode::Share, blob);
  blob->Unref();
  return r;
}

}  // namespace

JsonReadResult ReadJson(std::string_view b, bool useCache, bool share) { return readView(b, useCache, share); }

std::pair<TqValuePtr, Error> NewValueFromJson(std::string_view b, bool useCache, bool share) {
  JsonReadResult r = readView(b, useCache, share);
  return {std::move(r.value), r.err};
}

std::pair<TqValuePtr, Error> NewDetachedValueFromJson(std::string_view b) {
  JsonReadResult r = readWith(b.data(), b.size(), true, JsonParser::Mode::Copy, nullptr, true);
  return {std::move(r.value), r.err};
}

std::pair<TqValuePtr, Error> NewValueFromJson(const SharedBytes& b, bool useCache) {
  if (!b.ptr()) return NewValueFromJson(std::string_view(), useCache, false);
  SharedInput* keep = SharedInput::Make(b.ptr());
  std::string_view s = b.str();
  JsonReadResult r = readWith(s.data(), s.size(), useCache, JsonParser::Mode::Share, keep);
  keep->Unref();
  return {std::move(r.value), r.err};
}

Error TqValue::LoadFromJson(std::string_view b, bool share) {
  if (ReadOnly()) return ErrReadOnlyValue;
  Clear();
  value::ValueCache* c = ValueCache();
  HeapBlob* blob = nullptr;
  if (share) blob = HeapBlob::Make(b.data(), b.size());
  Error err;
  {
    ScratchLease lease;
    JsonParser p(blob ? blob->data() : b.data(), b.size(), c, share ? JsonParser::Mode::Share : JsonParser::Mode::Copy,
                 blob, lease.get());
    if (!p.Into(this)) err = p.err;
  }
  if (blob) blob->Unref();
  return err;
}

}  // namespace ephgate::value
