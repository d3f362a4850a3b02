// Counts of the process's C++ heap allocations for the status page: the
// global operator new/delete are replaced by counting forms over malloc and
// free. The counts go to cache-line sized slots picked per thread, so that
// allocating threads do not fight over one counter. Under the sanitizers the
// runtime's own operators stay (they check new/delete pairing), and the
// counts are zero.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ephgate::plugin {

namespace {

struct alignas(64) Slot {
  std::atomic<int64_t> allocs{0};
  std::atomic<int64_t> frees{0};
};
constexpr int kSlots = 16;
Slot g_slots[kSlots];
std::atomic<uint32_t> g_next_slot{0};
thread_local int t_slot = -1;

Slot& mySlot() {
  if (t_slot < 0) t_slot = static_cast<int>(g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots);
  return g_slots[t_slot];
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;
#endif

bool HeapCountsAvailable() { return kHeapCounted; }

void HeapCounts(int64_t& allocs, int64_t& frees) {
  allocs = 0;
  frees = 0;
  for (auto& s : g_slots) {
    allocs += s.allocs.load(std::memory_order_relaxed);
    frees += s.frees.load(std::memory_order_relaxed);
  }
}

void heapCountAlloc() { mySlot().allocs.fetch_add(1, std::memory_order_relaxed); }
void heapCountFree() { mySlot().frees.fetch_add(1, std::memory_order_relaxed); }

}  // namespace ephgate::plugin

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The other forms (arrays, nothrow) of the standard library call these; the
// aligned forms stay uncounted on both sides. The sized delete, which the
// compiler calls for complete types, is replaced beside the plain one so the
// two never part ways.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  ephgate::plugin::heapCountAlloc();
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  ephgate::plugin::heapCountFree();
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
