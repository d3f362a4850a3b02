#include "utils/sync_map.h"

#include <algorithm>

#include <climits>
#include <thread>

namespace ephgate::utils {

namespace {

// ---- Reader epochs ----------------------------------------------------------
//
// Every thread that reads a map owns one slot. While it reads, the slot holds
// the global epoch it saw on entry, otherwise 0. A writer that unlinks a
// snapshot or a value tags it with the epoch it moves past (fetch_add) and may
// destroy it once every reading slot holds a larger epoch: such a reader
// entered after the unlink and cannot reach the object. The slot store, the
// readers' pointer loads, the writers' pointer stores and the slot scan are all
// sequentially consistent, so a reader either shows up in the scan or sees the
// new pointer.

struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> in_use{false};
  ReaderSlot* next = nullptr;  // fixed before the slot is published
};

constinit std::atomic<uint64_t> g_epoch{1};
constinit std::atomic<ReaderSlot*> g_slots{nullptr};  // slots are never freed
constexpr size_t kSlotsPerBlock = 4096 / sizeof(ReaderSlot);

constinit thread_local ReaderSlot* t_slot = nullptr;
constinit thread_local int t_depth = 0;
constinit thread_local bool t_exited = false;

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
  bool armed = false;
  ~SlotRelease() {
    if (armed && t_slot) {
      t_slot->epoch.store(0, std::memory_order_release);
      t_slot->in_use.store(false, std::memory_order_release);
      t_slot = nullptr;
    }
    t_exited = true;
  }
};
thread_local SlotRelease t_release;

ReaderSlot* acquireSlot() {
  ReaderSlot* s = nullptr;
  for (ReaderSlot* p = g_slots.load(std::memory_order_acquire); p; p = p->next) {
    bool idle = false;
    if (!p->in_use.load(std::memory_order_relaxed) &&
        p->in_use.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
      s = p;
      break;
    }
  }
  if (!s) {
    // A page of slots at a time: slots are never freed, and one made alone
    // would sit among what its thread allocates and keep that page resident
    // after the thread ended and the rest was freed.
    ReaderSlot* block = new ReaderSlot[kSlotsPerBlock];
    for (size_t i = 0; i + 1 < kSlotsPerBlock; i++) block[i].next = &block[i + 1];
    s = &block[0];
    s->in_use.store(true, std::memory_order_relaxed);
    ReaderSlot* last = &block[kSlotsPerBlock - 1];
    last->next = g_slots.load(std::memory_order_relaxed);
    while (!g_slots.compare_exchange_weak(last->next, block, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  t_slot = s;
  // A thread that reads again while its thread-locals are being destroyed keeps
  // this slot for good instead of handing it back twice.
  if (!t_exited) t_release.armed = true;
  return s;
}

// Marks the calling thread as reading for its lifetime. Never held across a
// callback or a lock wait, so writers never wait long for it.
class ReadGuard {
 public:
  ReadGuard() {
    ReaderSlot* s = t_slot ? t_slot : acquireSlot();
    if (t_depth++ == 0) s->epoch.store(g_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }
  ~ReadGuard() {
    if (--t_depth == 0) t_slot->epoch.store(0, std::memory_order_release);
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
};

// The smallest epoch of a reading thread; UINT64_MAX when nobody reads.
uint64_t minReaderEpoch() {
  uint64_t m = UINT64_MAX;
  for (ReaderSlot* p = g_slots.load(std::memory_order_acquire); p; p = p->next) {
    const uint64_t e = p->epoch.load(std::memory_order_seq_cst);
    if (e != 0 && e < m) m = e;
  }
  return m;
}

// The expunged marker: one process-wide sentinel compared by identity.
const Any kExpungedValue;
const Any* const kExpunged = &kExpungedValue;

// How often a writer looks again for readers that still hold what it retired
// before leaving it to the next write. Readers hold things for a lookup only,
// so a second look almost always finds them gone; a reader that was preempted
// in the middle must not stall the writer.
constexpr int kReclaimRetries = 8;

}  // namespace

// ---- Entries ----------------------------------------------------------------

// One key's slot, shared by the snapshot and the dirty map. p is null (deleted),
// the expunged marker (deleted and not in the dirty map) or a boxed value owned
// by the entry. Boxes replaced while readers may hold them are retired.
struct SyncMap::Entry {
  std::atomic<const Any*> p;
  explicit Entry(const Any* v) : p(v) {}
  ~Entry() {
    const Any* v = p.load(std::memory_order_relaxed);
    if (v && v != kExpunged) delete v;
  }

  // Under a ReadGuard.
  bool load(Any* out) const {
    const Any* v = p.load(std::memory_order_seq_cst);
    if (!v || v == kExpunged) return false;
    *out = *v;
    return true;
  }

  // Puts box in unless the entry is expunged; *old receives the former box.
  bool tryStore(const Any* box, const Any** old) {
    const Any* v = p.load(std::memory_order_seq_cst);
    while (v != kExpunged) {
      if (p.compare_exchange_weak(v, box, std::memory_order_seq_cst)) {
        *old = v;
        return true;
      }
    }
    return false;
  }

  enum class LoS { Expunged, Loaded, Stored };
  // Under a ReadGuard.
  LoS tryLoadOrStore(const Any& value, Any* actual) {
    const Any* v = p.load(std::memory_order_seq_cst);
    if (v == kExpunged) return LoS::Expunged;
    if (v) {
      *actual = *v;
      return LoS::Loaded;
    }
    std::unique_ptr<const Any> box(new Any(value));
    for (;;) {
      const Any* expected = nullptr;
      if (p.compare_exchange_strong(expected, box.get(), std::memory_order_seq_cst)) {
        box.release();
        *actual = value;
        return LoS::Stored;
      }
      if (expected == kExpunged) return LoS::Expunged;
      if (expected) {
        *actual = *expected;
        return LoS::Loaded;
      }
    }
  }

  // Clears a present value; returns its box (now the caller's to retire).
  const Any* del() {
    const Any* v = p.load(std::memory_order_seq_cst);
    while (v && v != kExpunged) {
      if (p.compare_exchange_weak(v, nullptr, std::memory_order_seq_cst)) return v;
    }
    return nullptr;
  }

  bool tryExpungeLocked() {
    const Any* v = p.load(std::memory_order_seq_cst);
    while (!v) {
      if (p.compare_exchange_weak(v, kExpunged, std::memory_order_seq_cst)) return true;
    }
    return v == kExpunged;
  }

  bool unexpungeLocked() {
    const Any* expected = kExpunged;
    return p.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
  }

  // Returns the former box (null or a value; never the marker after unexpunge).
  const Any* storeLocked(const Any* box) { return p.exchange(box, std::memory_order_seq_cst); }
};

// ---- Map --------------------------------------------------------------------

SyncMap::~SyncMap() {
  // Nobody may use a map that is being destroyed, so everything goes now.
  read_.store(nullptr, std::memory_order_relaxed);
}

const SyncMap::ReadOnly& SyncMap::readLocked() const {
  static const ReadOnly* const kEmpty = new ReadOnly{std::make_shared<const EntryMap>(), false};
  return read_owner_ ? *read_owner_ : *kEmpty;
}

void SyncMap::retire(const Any* value) {
  if (!value || value == kExpunged) return;
  std::unique_ptr<const Any> box(value);
  const uint64_t e = g_epoch.fetch_add(1, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> lk(retire_mu_);
  retired_.push_back(Retired{e, std::move(box), nullptr});
}

void SyncMap::retire(std::shared_ptr<const ReadOnly> snapshot) {
  if (!snapshot) return;
  const uint64_t e = g_epoch.fetch_add(1, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> lk(retire_mu_);
  retired_.push_back(Retired{e, nullptr, std::move(snapshot)});
}

void SyncMap::reclaim() {
  for (int attempt = 0;; ++attempt) {
    std::vector<Retired> done;
    bool left = false;
    {
      std::lock_guard<std::mutex> lk(retire_mu_);
      if (retired_.empty()) return;
      const uint64_t min = minReaderEpoch();
      size_t keep = 0;
      for (size_t i = 0; i < retired_.size(); ++i) {
        if (retired_[i].epoch < min) {
          done.push_back(std::move(retired_[i]));
        } else {
          if (keep != i) retired_[keep] = std::move(retired_[i]);
          ++keep;
        }
      }
      retired_.resize(keep);
      left = keep != 0;
    }
    // Destructors of values run here, outside every lock of this map.
    done.clear();
    if (!left || attempt >= kReclaimRetries) return;
    std::this_thread::yield();
  }
}

void SyncMap::publishLocked(std::shared_ptr<const ReadOnly> r, int64_t deleted) {
  deletedKeys_.store(deleted, std::memory_order_relaxed);
  compactAt_.store(std::max<int64_t>(kCompactMin, int64_t(r->m->size()) / 4), std::memory_order_relaxed);
  read_.store(r.get(), std::memory_order_seq_cst);
  std::swap(read_owner_, r);
  retire(std::move(r));
}

void SyncMap::promoteLocked() {
  misses_ = 0;
  if (!dirty_) return;  // nothing to promote; the snapshot stays complete
  std::shared_ptr<const EntryMap> m(std::move(dirty_));
  publishLocked(std::make_shared<const ReadOnly>(ReadOnly{std::move(m), false}),
                dirtyDeleted_.load(std::memory_order_relaxed));
}

void SyncMap::deletedFromSnapshot() {
  if (deletedKeys_.fetch_add(1, std::memory_order_relaxed) + 1 < compactAt_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (deletedKeys_.load(std::memory_order_relaxed) < compactAt_.load(std::memory_order_relaxed)) return;
  compactLocked();
}

void SyncMap::compactLocked() {
  // As promotions do: the dirty map becomes the snapshot, then a new one made
  // of it without the deleted keys.
  if (readLocked().amended) promoteLocked();
  if (deletedKeys_.load(std::memory_order_relaxed) == 0) return;
  dirtyLocked();
  promoteLocked();
}

void SyncMap::missLocked() {
  ++misses_;
  const int64_t n = dirty_ ? int64_t(dirty_->size()) : 0;
  if (misses_ < n) return;
  promoteLocked();
}

void SyncMap::dirtyLocked() {
  if (dirty_) return;
  const ReadOnly& r = readLocked();
  auto d = std::make_unique<EntryMap>();
  dirtyDeleted_.store(0, std::memory_order_relaxed);
  d->reserve(r.m->size());
  for (const auto& [k, e] : *r.m) {
    if (!e->tryExpungeLocked()) d->emplace(k, e);
  }
  dirty_ = std::move(d);
}

void SyncMap::addingKeyLocked() {
  const ReadOnly& r = readLocked();
  if (!r.amended) {
    std::shared_ptr<const EntryMap> m = r.m;  // r goes away with the publication
    dirtyLocked();
    publishLocked(std::make_shared<const ReadOnly>(ReadOnly{std::move(m), true}),
                  deletedKeys_.load(std::memory_order_relaxed));
  }
  dirtyLocked();  // amended always comes with a dirty map; this only makes sure
}

template <class K>
std::pair<Any, bool> SyncMap::load(const K& key) {
  {
    ReadGuard g;
    const ReadOnly* r = read_.load(std::memory_order_seq_cst);
    if (!r) return {Any(), false};
    auto it = r->m->find(key);
    if (it != r->m->end()) {
      Any v;
      if (it->second->load(&v)) return {std::move(v), true};
      return {Any(), false};
    }
    if (!r->amended) return {Any(), false};
  }
  EntryPtr e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const ReadOnly& r = readLocked();
    auto it = r.m->find(key);
    if (it != r.m->end()) {
      e = it->second;
    } else if (r.amended) {
      if (dirty_) {
        auto d = dirty_->find(key);
        if (d != dirty_->end()) e = d->second;
      }
      missLocked();
    }
  }
  reclaim();
  if (!e) return {Any(), false};
  ReadGuard g;
  Any v;
  if (e->load(&v)) return {std::move(v), true};
  return {Any(), false};
}

std::pair<Any, bool> SyncMap::Load(const Any& key) { return load(key); }

std::pair<Any, bool> SyncMap::LoadString(std::string_view s) { return load(s); }

bool SyncMap::VisitString(std::string_view s, const std::function<void(const Any& value)>& fn) {
  {
    ReadGuard g;
    const ReadOnly* r = read_.load(std::memory_order_seq_cst);
    if (!r) return false;
    auto it = r->m->find(s);
    if (it != r->m->end()) {
      // The box stays while this thread reads: a replaced one is retired.
      const Any* v = it->second->p.load(std::memory_order_seq_cst);
      if (!v || v == kExpunged) return false;
      fn(*v);
      return true;
    }
    if (!r->amended) return false;
  }
  // Only in the dirty map (or promoted meanwhile): as Load, with a copy.
  auto [v, ok] = load(s);
  if (ok) fn(v);
  return ok;
}

void SyncMap::Store(const Any& key, Any value) {
  std::unique_ptr<const Any> box(new Any(std::move(value)));
  const Any* old = nullptr;
  {
    ReadGuard g;
    const ReadOnly* r = read_.load(std::memory_order_seq_cst);
    if (r) {
      auto it = r->m->find(key);
      if (it != r->m->end() && it->second->tryStore(box.get(), &old)) box.release();
    }
  }
  if (box) {
    std::lock_guard<std::mutex> lk(mu_);
    const ReadOnly& r = readLocked();
    auto it = r.m->find(key);
    if (it != r.m->end()) {
      EntryPtr e = it->second;
      if (e->unexpungeLocked()) {
        if (!dirty_) dirty_ = std::make_unique<EntryMap>();
        (*dirty_)[key] = e;
      }
      old = e->storeLocked(box.release());
    } else if (auto d = dirty_ ? dirty_->find(key) : EntryMap::iterator(); dirty_ && d != dirty_->end()) {
      old = d->second->storeLocked(box.release());
    } else {
      addingKeyLocked();
      auto fresh = std::make_shared<Entry>(box.get());
      box.release();
      (*dirty_)[key] = std::move(fresh);
    }
  }
  retire(old);
  reclaim();
}

std::pair<Any, bool> SyncMap::LoadOrStore(const Any& key, Any value) {
  {
    ReadGuard g;
    const ReadOnly* r = read_.load(std::memory_order_seq_cst);
    if (r) {
      auto it = r->m->find(key);
      if (it != r->m->end()) {
        Any actual;
        const Entry::LoS res = it->second->tryLoadOrStore(value, &actual);
        if (res != Entry::LoS::Expunged) return {std::move(actual), res == Entry::LoS::Loaded};
      }
    }
  }
  Any actual;
  bool loaded = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const ReadOnly& r = readLocked();
    auto it = r.m->find(key);
    if (it != r.m->end()) {
      EntryPtr e = it->second;
      if (e->unexpungeLocked()) {
        if (!dirty_) dirty_ = std::make_unique<EntryMap>();
        (*dirty_)[key] = e;
      }
      ReadGuard g;
      loaded = e->tryLoadOrStore(value, &actual) == Entry::LoS::Loaded;
    } else if (auto d = dirty_ ? dirty_->find(key) : EntryMap::iterator(); dirty_ && d != dirty_->end()) {
      EntryPtr e = d->second;
      {
        ReadGuard g;
        loaded = e->tryLoadOrStore(value, &actual) == Entry::LoS::Loaded;
      }
      missLocked();
    } else {
      addingKeyLocked();
      std::unique_ptr<const Any> box(new Any(value));
      auto fresh = std::make_shared<Entry>(box.get());
      box.release();
      (*dirty_)[key] = std::move(fresh);
      actual = std::move(value);
    }
  }
  reclaim();
  return {std::move(actual), loaded};
}

bool SyncMap::deleteKey(const Any& key, Any* former) {
  const Any* v = nullptr;
  bool slow = false, inSnapshot = false, snapshotEntry = false, amended = false;
  {
    ReadGuard g;
    const ReadOnly* r = read_.load(std::memory_order_seq_cst);
    if (!r) return false;
    auto it = r->m->find(key);
    if (it != r->m->end()) {
      v = it->second->del();
      inSnapshot = v != nullptr;
      amended = r->amended;
    } else if (r->amended) {
      slow = true;
    } else {
      return false;
    }
  }
  if (slow) {
    EntryPtr e;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const ReadOnly& r = readLocked();
      auto it = r.m->find(key);
      if (it != r.m->end()) {
        e = it->second;
        snapshotEntry = true;
        amended = r.amended;
      } else if (r.amended) {
        if (dirty_) {
          auto d = dirty_->find(key);
          if (d != dirty_->end()) {
            e = std::move(d->second);
            dirty_->erase(d);
          }
        }
        missLocked();
      }
    }
    if (e) v = e->del();
    inSnapshot = snapshotEntry && v != nullptr;
    // e is dropped here, outside the lock.
  }
  if (v) {
    // The box is ours now; readers that still look at it only read.
    if (former) *former = *v;
    retire(v);
  }
  if (inSnapshot) {
    // The entry is the dirty map's too when there is one.
    if (amended) dirtyDeleted_.fetch_add(1, std::memory_order_relaxed);
    deletedFromSnapshot();
  }
  reclaim();
  return v != nullptr;
}

std::pair<Any, bool> SyncMap::LoadAndDelete(const Any& key) {
  Any former;
  const bool loaded = deleteKey(key, &former);
  return {std::move(former), loaded};
}

void SyncMap::Delete(const Any& key) { deleteKey(key, nullptr); }

bool SyncMap::Remove(const Any& key) { return deleteKey(key, nullptr); }

void SyncMap::Range(const std::function<bool(const Any& key, const Any& value)>& fn) {
  std::shared_ptr<const EntryMap> m;
  {
    ReadGuard g;
    const ReadOnly* r = read_.load(std::memory_order_seq_cst);
    if (!r) return;
    if (!r->amended) m = r->m;
  }
  if (!m) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (readLocked().amended) promoteLocked();
      m = readLocked().m;
    }
    reclaim();
  }
  for (const auto& [k, e] : *m) {
    Any v;
    bool ok;
    {
      ReadGuard g;
      ok = e->load(&v);
    }
    if (!ok) continue;
    if (!fn(k, v)) return;
  }
  // A walk of every key costs what dropping the deleted ones does: they go
  // now, however few.
  if (deletedKeys_.load(std::memory_order_relaxed) == 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    compactLocked();
  }
  m.reset();
  reclaim();
}

SyncMap::Stats SyncMap::GetStats() {
  std::lock_guard<std::mutex> lk(mu_);
  Stats s;
  const ReadOnly& r = readLocked();
  s.snapshot_keys = int64_t(r.m->size());
  s.amended = r.amended;
  s.dirty_keys = dirty_ ? int64_t(dirty_->size()) : -1;
  s.misses = misses_;
  return s;
}

int64_t SyncMapLength(SyncMap& m) {
  int64_t n = 0;
  m.Range([&n](const Any&, const Any&) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace ephgate::utils
