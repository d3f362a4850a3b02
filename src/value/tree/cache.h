#pragma once
// ValueCache: a slab of value nodes that one tree takes its nodes from, so that
// reading a document or building a large tree costs a few slab allocations
// instead of one per node. The first node taken from a fresh cache is the
// tree's root and owns the cache.
//
// A slot is reused only when nothing refers to its node any more: nodes still
// held elsewhere (by a handle or another tree) stay valid after Clear or
// FreeValue of the root. The cache itself goes back to the process-wide pool
// when its last node is released. Slots never move (the slab is a list of
// chunks, the first with 8 slots).
//
// Threads: the pool serves every task. A cache and its tree belong to one task
// at a time (the one that takes nodes from it); nodes of it may be released on
// any task.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "value/tree/tq_value.h"

namespace ephgate::value {

class ValueCache {
 public:
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // Frees the slots that no node uses any more. all = false keeps the root:
  // the root is cleared first (Clear). all = true also ends the root's
  // ownership (FreeValue): the cache goes back to the pool once the root and
  // every node still held are released.
  void Reset(bool all);

  // Nodes of this cache that are alive (the root included).
  int64_t LiveNodes() const;
  // Slots ever handed out since the cache was last emptied (for tests).
  size_t SlotsUsed() const { return used_; }
  // The address of slot i (for tests), null beyond the slots made so far.
  const TqValue* SlotAddress(size_t i) const;

 private:
  friend class TqValue;
  friend struct NodeAccess;
  friend class JsonParser;
  friend class ValueCachePool;
  friend ValueCache* getCache();
  friend TqValue* getValueRaw(ValueCache* c, ValueType k);
  friend void FreeValue(TqValue* root);
  friend void ReleaseCache(ValueCache* c);
  friend class Text;
  friend struct ReleaseWalk;
  friend struct JsonReadAccess;

  ValueCache() = default;
  ~ValueCache();

  TqValue* takeSlot() {
    if (TqValue* n = local_free_) {
      local_free_ = n->u_.next_free;
      return n;
    }
    if (bump_ != bump_end_ && shared_free_.load(std::memory_order_relaxed) == nullptr) {
      ++used_;
      ++pos_;
      return bump_++;
    }
    return takeSlotSlow();
  }
  TqValue* takeSlotSlow();
  // Memory kept until the cache is emptied (8-byte aligned).
  char* arenaAlloc(size_t n);
  void resetArena();
  // Input buffers that borrowed texts of this cache point into.
  void keep(RefHolder* h) { keepers_.push_back(h); }
  void releaseKeepers() noexcept;
  // When only the (already cleared) root lives: every other slot becomes free.
  void compactToRoot() noexcept;
  // Puts back a chain of released slots and drops their count.
  void giveBack(TqValue* head, TqValue* tail, int64_t n) noexcept;
  // Every node is gone: empty the cache and return it to the pool.
  void recycle() noexcept;
  void trim() noexcept;

  static constexpr int64_t kCreditBatch = 64;

  std::atomic<int64_t> live_{0};  // live nodes plus the owner's unused credit
  int64_t credit_ = 0;            // counted in live_ but not yet handed out (owner only)
  bool fisroot = true;            // no node taken since the cache left the pool
  TqValue* root_ = nullptr;
  std::atomic<TqValue*> shared_free_{nullptr};  // released slots (any task)
  TqValue* local_free_ = nullptr;               // released slots taken over by the owner

  std::vector<TqValue*> chunks_;  // chunk i has chunkSize(i) slots
  size_t chunk_ = 0;              // chunk being filled
  size_t pos_ = 0;                // next slot in it
  size_t used_ = 0;
  TqValue* bump_ = nullptr;  // next never-used slot of the chunk being filled
  TqValue* bump_end_ = nullptr;

  struct ArenaChunk {
    char* p;
    size_t n;
  };
  std::vector<ArenaChunk> arena_;
  size_t arena_used_ = 0;  // offset in arena_.back()
  std::vector<char*> arena_big_;

  std::vector<RefHolder*> keepers_;

  // True from the end of a successful read into this cache until a node other
  // than the root gains a second holder, any node is changed, or a node is
  // taken: while it holds, every live node is in the root's tree with a single
  // reference and owns nothing outside the cache, so the root's release can
  // recycle the whole cache at once instead of walking the tree.
  std::atomic<bool> pristine_{false};
};

inline TqValue* getValueRaw(ValueCache* c, ValueType k) {
  if (!c) return new TqValue(k, nullptr);
  TqValue* n = c->takeSlot();
  if (c->pristine_.load(std::memory_order_relaxed)) c->pristine_.store(false, std::memory_order_relaxed);
  if (c->credit_ == 0) {
    c->live_.fetch_add(ValueCache::kCreditBatch, std::memory_order_relaxed);
    c->credit_ = ValueCache::kCreditBatch;
  }
  --c->credit_;
  new (n) TqValue(k, c);
  if (c->fisroot) {
    c->fisroot = false;
    n->flags_ |= TqValue::kRoot;
    c->root_ = n;
  }
  return n;
}

// A cache from the pool, or a new one (counted by ValueCacheCount).
ValueCache* getCache();
// A node of kind k emptied: from c (the first one becomes the root that owns
// c), or a node on its own when c is none.
TqValuePtr getValue(ValueCache* c, ValueType k);
inline TqValue* getValueRaw(ValueCache* c, ValueType k);  // owned reference
// Gives back a cache from getCache from which no node was taken (a cache that
// gave out nodes returns by itself when they are released).
void ReleaseCache(ValueCache* c);
// Empties the root and ends its ownership of its cache; the cache returns to
// the pool when its nodes are released. None: nothing happens.
void FreeValue(TqValue* root);
// Caches ever created (atomic).
uint32_t ValueCacheCount();

}  // namespace ephgate::value
