#include "value/tree/cache.h"
#include "base/no_destructor.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace ephgate::value {

namespace {

std::atomic<uint32_t> g_cache_count{0};

// Slots of chunk i: 8, 16, 32, … up to 2048.
size_t chunkSize(size_t i) { return i >= 8 ? 2048 : size_t{8} << i; }

// What an idle cache keeps for its next tree.
constexpr size_t kKeepSlots = 65536;
constexpr size_t kPoolMax = 16;
constexpr size_t kArenaChunk = 4096;

}  // namespace

class ValueCachePool {
 public:
  static ValueCachePool& Get() {
    static NoDestructor<ValueCachePool> p;  // never destroyed: tasks may release nodes at exit
    return *p;
  }
  ValueCache* Take() {
    std::lock_guard<std::mutex> lk(mu_);
    if (idle_.empty()) return nullptr;
    ValueCache* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Put(ValueCache* c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (idle_.size() < kPoolMax) {
        idle_.push_back(c);
        return;
      }
    }
    delete c;
  }

 private:
  std::mutex mu_;
  std::vector<ValueCache*> idle_;
};

uint32_t ValueCacheCount() { return g_cache_count.load(std::memory_order_relaxed); }

ValueCache* getCache() {
  if (ValueCache* c = ValueCachePool::Get().Take()) return c;
  g_cache_count.fetch_add(1, std::memory_order_relaxed);
  return new ValueCache();
}

ValueCache::~ValueCache() {
  releaseKeepers();
  for (size_t i = 0; i < chunks_.size(); ++i) ::operator delete(chunks_[i]);
  for (auto& a : arena_) std::free(a.p);
  for (char* p : arena_big_) std::free(p);
}

int64_t ValueCache::LiveNodes() const { return live_.load(std::memory_order_acquire) - credit_; }

const TqValue* ValueCache::SlotAddress(size_t i) const {
  for (size_t k = 0; k < chunks_.size(); ++k) {
    size_t n = chunkSize(k);
    if (i < n) return chunks_[k] + i;
    i -= n;
  }
  return nullptr;
}

TqValue* ValueCache::takeSlotSlow() {
  if (shared_free_.load(std::memory_order_relaxed) != nullptr) {
    TqValue* n = shared_free_.exchange(nullptr, std::memory_order_acquire);
    if (n) {
      local_free_ = n->u_.next_free;
      return n;
    }
  }
  if (chunk_ < chunks_.size() && pos_ == chunkSize(chunk_)) {
    ++chunk_;
    pos_ = 0;
  }
  if (chunk_ == chunks_.size()) {
    chunks_.push_back(static_cast<TqValue*>(::operator new(sizeof(TqValue) * chunkSize(chunk_))));
    pos_ = 0;
  }
  TqValue* base = chunks_[chunk_];
  bump_ = base + pos_ + 1;
  bump_end_ = base + chunkSize(chunk_);
  ++used_;
  return base + pos_++;
}

char* ValueCache::arenaAlloc(size_t n) {
  n = (n + 7) & ~size_t{7};
  if (n > kArenaChunk / 2) {
    // A big piece gets a chunk of its own.
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) throw std::bad_alloc();
    arena_big_.push_back(p);
    return p;
  }
  if (arena_.empty() || arena_.back().n - arena_used_ < n) {
    size_t sz = arena_.empty() ? kArenaChunk : arena_.back().n * 2;
    if (sz > 256 * 1024) sz = 256 * 1024;
    char* p = static_cast<char*>(std::malloc(sz));
    if (!p) throw std::bad_alloc();
    arena_.push_back(ArenaChunk{p, sz});
    arena_used_ = 0;
  }
  char* p = arena_.back().p + arena_used_;
  arena_used_ += n;
  return p;
}

void ValueCache::resetArena() {
  for (char* p : arena_big_) std::free(p);
  arena_big_.clear();
  arena_used_ = 0;
  if (arena_.size() <= 1) return;
  // Keep the largest chunk for the next tree.
  ArenaChunk keep = arena_.back();
  for (size_t i = 0; i + 1 < arena_.size(); ++i) std::free(arena_[i].p);
  arena_.clear();
  arena_.push_back(keep);
}

void ValueCache::releaseKeepers() noexcept {
  std::vector<RefHolder*> ks;
  ks.swap(keepers_);
  for (RefHolder* h : ks) h->Unref();
}

void ValueCache::compactToRoot() noexcept {
  if (live_.load(std::memory_order_acquire) - credit_ != 1 || root_ == nullptr) return;
  local_free_ = nullptr;
  shared_free_.store(nullptr, std::memory_order_relaxed);
  chunk_ = 0;
  pos_ = 1;
  used_ = 1;
  bump_ = chunks_[0] + 1;
  bump_end_ = chunks_[0] + chunkSize(0);
  if (root_->flags_ & TqValue::kArenaList) {
    root_->u_.obj = TqValue::ObjList{nullptr, 0, 0};
    root_->flags_ &= static_cast<uint8_t>(~TqValue::kArenaList);
  }
  resetArena();
  releaseKeepers();
}

void ValueCache::giveBack(TqValue* head, TqValue* tail, int64_t n) noexcept {
  if (head) {
    TqValue* old = shared_free_.load(std::memory_order_relaxed);
    do {
      tail->u_.next_free = old;
    } while (!shared_free_.compare_exchange_weak(old, head, std::memory_order_release, std::memory_order_relaxed));
  }
  if (live_.fetch_sub(n, std::memory_order_acq_rel) == n) recycle();
}

void ValueCache::trim() noexcept {
  size_t total = 0, k = 0;
  while (k < chunks_.size() && total + chunkSize(k) <= kKeepSlots) total += chunkSize(k++);
  for (size_t i = k; i < chunks_.size(); ++i) ::operator delete(chunks_[i]);
  chunks_.resize(k);
}

void ValueCache::recycle() noexcept {
  releaseKeepers();
  resetArena();
  trim();
  chunk_ = 0;
  pos_ = 0;
  used_ = 0;
  bump_ = bump_end_ = nullptr;
  local_free_ = nullptr;
  shared_free_.store(nullptr, std::memory_order_relaxed);
  credit_ = 0;
  fisroot = true;
  root_ = nullptr;
  pristine_.store(false, std::memory_order_relaxed);
  live_.store(0, std::memory_order_relaxed);
  ValueCachePool::Get().Put(this);
}

TqValuePtr getValue(ValueCache* c, ValueType k) { return TqValuePtr::Adopt(getValueRaw(c, k)); }

void ReleaseCache(ValueCache* c) {
  if (c && c->fisroot) c->recycle();
}

void FreeValue(TqValue* root) {
  if (!root) return;
  root->Clear();
  if (!(root->flags_ & TqValue::kRoot)) return;
  ValueCache* c = root->cache_;
  root->flags_ &= static_cast<uint8_t>(~TqValue::kRoot);
  c->root_ = nullptr;
  // The root still lives, so this never empties the count.
  c->live_.fetch_sub(c->credit_, std::memory_order_acq_rel);
  c->credit_ = 0;
}

void ValueCache::Reset(bool all) {
  if (!root_) return;
  if (all) {
    FreeValue(root_);
  } else {
    root_->Clear();
  }
}

}  // namespace ephgate::value
