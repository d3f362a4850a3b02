#pragma once
// The process-wide pseudo-random source.
//
// One ChaCha20 key stream, keyed once from the system's cryptographic random
// source (getrandom) on first use, so nothing drawn from it (session keys,
// upload names) can be predicted from the start time or from earlier draws.
// Draws are serialised by a lock and may come from any task.
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace ephgate::utils {

uint64_t RandUint64();
// Uniform in [0, n); 0 for n <= 0.
int64_t RandInt63n(int64_t n);
int RandIntn(int n);
// Fills p with n random bytes.
void RandBytes(void* p, size_t n);

// Fills p with n bytes straight from the system's cryptographic source
// (getrandom, again when interrupted); its error when it fails.
Error SystemRandomBytes(void* p, size_t n);

}  // namespace ephgate::utils
