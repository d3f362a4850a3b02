#pragma once
// Process-wide counters that give objects and operations unique numbers, and
// the debug-mode switch.
//
// Every counter starts at 0 and each call adds one atomically and returns the
// new value, so the first number handed out is 1; the counters wrap to 0 after
// their largest value. The atomics are constant-initialised, so they are ready
// before any static constructor runs.
#include <atomic>
#include <cstdint>

namespace ephgate::utils {

namespace counters_detail {
inline constinit std::atomic<uint32_t> objectDNA{0};
inline constinit std::atomic<uint64_t> objectDNA64{0};
inline constinit std::atomic<uint32_t> operaSN{0};
inline constinit std::atomic<uint32_t> snUint32{0};
}  // namespace counters_detail

// Next object number: connection handles, server and client ids, plugin numbers.
inline uint32_t NewObjectDNA() { return counters_detail::objectDNA.fetch_add(1, std::memory_order_relaxed) + 1; }
// Next 64-bit object number: block-counter items, WebSocket clients.
inline uint64_t NewObjectDNA64() { return counters_detail::objectDNA64.fetch_add(1, std::memory_order_relaxed) + 1; }
// Next operation number (close requests of the reconnecting TCP client).
inline uint32_t NewOperaSN() { return counters_detail::operaSN.fetch_add(1, std::memory_order_relaxed) + 1; }
// Next sequence number of monitor records.
inline uint32_t SNNewUint32() { return counters_detail::snUint32.fetch_add(1, std::memory_order_relaxed) + 1; }

// Subtracts one atomically (wrapping below 0 like any unsigned counter).
inline void AtomicDecUint32(std::atomic<uint32_t>& v) { v.fetch_sub(1, std::memory_order_relaxed); }

// 1 while debug mode is on, 0 from start. Written by configuration, read by many
// tasks without a lock (relaxed order suffices); readers compare it with 1.
inline constinit std::atomic<int64_t> DebugMode{0};

// True when DebugMode is 1.
inline bool IsDebugMode() { return DebugMode.load(std::memory_order_relaxed) == 1; }

}  // namespace ephgate::utils
