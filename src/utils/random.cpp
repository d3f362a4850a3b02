#include "utils/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/io.h"
#include "base/no_destructor.h"

namespace ephgate::utils {

namespace {

inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = rotl(d, 16);
  c += d, b ^= c, b = rotl(b, 12);
  a += b, d ^= a, d = rotl(d, 8);
  c += d, b ^= c, b = rotl(b, 7);
}

// Calls take(p, k) for what is still missing until n bytes are in, again
// when interrupted; 0, or the errno of the failing call (EIO when it gave
// nothing).
template <class Take>
int fillFrom(uint8_t* p, size_t n, Take take) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = take(p + got, n - got);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return r < 0 ? errno : EIO;
    }
  }
  return 0;
}

// Fills buf with system randomness: getrandom, else /dev/urandom, else clock
// readings (only on a system that offers neither).
void systemSeed(uint8_t* buf, size_t n) {
  if (!SystemRandomBytes(buf, n)) return;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const int err = fillFrom(buf, n, [fd](uint8_t* p, size_t k) { return read(fd, p, k); });
    close(fd);
    if (err == 0) return;
  }
  for (size_t got = 0; got < n;) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t v = uint64_t(ts.tv_nsec) * 0x9E3779B97F4A7C15ULL ^ uint64_t(ts.tv_sec) ^ uint64_t(getpid()) << 32;
    size_t k = n - got < 8 ? n - got : 8;
    std::memcpy(buf + got, &v, k);
    got += k;
  }
}

// ChaCha20 key stream with a 64-bit block counter.
class ChaChaSource {
 public:
  ChaChaSource() {
    uint8_t seed[40];
    systemSeed(seed, sizeof seed);
    static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 4; ++i) state_[i] = sigma[i];
    std::memcpy(&state_[4], seed, 32);       // key
    state_[12] = state_[13] = 0;             // block counter
    std::memcpy(&state_[14], seed + 32, 8);  // nonce
  }

  void Fill(uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    while (n > 0) {
      if (pos_ == sizeof block_) refill();
      size_t k = sizeof block_ - pos_;
      if (k > n) k = n;
      std::memcpy(p, block_ + pos_, k);
      // Used key stream is not kept around.
      std::memset(block_ + pos_, 0, k);
      pos_ += k;
      p += k;
      n -= k;
    }
  }

 private:
  void refill() {
    uint32_t x[16];
    std::memcpy(x, state_, sizeof x);
    for (int i = 0; i < 10; ++i) {
      quarter(x[0], x[4], x[8], x[12]);
      quarter(x[1], x[5], x[9], x[13]);
      quarter(x[2], x[6], x[10], x[14]);
      quarter(x[3], x[7], x[11], x[15]);
      quarter(x[0], x[5], x[10], x[15]);
      quarter(x[1], x[6], x[11], x[12]);
      quarter(x[2], x[7], x[8], x[13]);
      quarter(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
      uint32_t v = x[i] + state_[i];
      block_[4 * i] = uint8_t(v);
      block_[4 * i + 1] = uint8_t(v >> 8);
      block_[4 * i + 2] = uint8_t(v >> 16);
      block_[4 * i + 3] = uint8_t(v >> 24);
    }
    if (++state_[12] == 0) ++state_[13];
    pos_ = 0;
  }

  std::mutex mu_;
  uint32_t state_[16];
  uint8_t block_[64] = {};
  size_t pos_ = sizeof block_;
};

ChaChaSource& source() {
  // Created once and never destroyed, so tasks may draw until the process ends.
  static NoDestructor<ChaChaSource> s;
  return *s;
}

}  // namespace

Error SystemRandomBytes(void* p, size_t n) {
  const int err = fillFrom(static_cast<uint8_t*>(p), n, [](uint8_t* q, size_t k) { return getrandom(q, k, 0); });
  return err == 0 ? Error() : PathError("getrandom", "", err);
}

void RandBytes(void* p, size_t n) { source().Fill(static_cast<uint8_t*>(p), n); }

uint64_t RandUint64() {
  uint64_t v;
  RandBytes(&v, sizeof v);
  return v;
}

int64_t RandInt63n(int64_t n) {
  if (n <= 0) return 0;
  const uint64_t un = uint64_t(n);
  // Rejection sampling: draws above the largest multiple of n are thrown away.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  uint64_t v;
  do {
    v = RandUint64();
  } while (v >= limit);
  return int64_t(v % un);
}

int RandIntn(int n) { return int(RandInt63n(n)); }

}  // namespace ephgate::utils
