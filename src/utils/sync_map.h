#pragma once
// SyncMap: the read-mostly concurrent map of the framework, from Any keys to
// Any values.
//
// Reads of established keys take no lock: they look into an immutable snapshot
// published through one atomic pointer. New keys go into a locked "dirty" map
// that becomes the next snapshot once enough reads have missed the snapshot.
// Deletions clear an entry in place, so they rarely copy the snapshot: once
// a quarter of its keys are deleted (at least 8), or at the end of a Range
// that walked every key, a snapshot without them takes over, so that a
// deleted key, and what it holds, does not stay for as long as no new key
// comes.
//
// Snapshots and replaced values are reclaimed with epochs: a reader marks its
// thread as reading for the few instructions of a lookup, and a replaced
// snapshot or value is destroyed only once no reader that could have seen it is
// still reading. Readers never see released memory, and a value taken out of
// the map (Store over it, Delete) is normally destroyed before the writer
// returns; only when a reader was preempted in the middle of a lookup is it
// left for the next write to the same map.
//
// All operations may be called from any thread at the same time. Callbacks run
// without any lock held and may use the same map.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/any.h"

namespace ephgate::utils {

class SyncMap {
 public:
  SyncMap() = default;
  ~SyncMap();
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  // The stored value; ok false when the key is absent or deleted.
  std::pair<Any, bool> Load(const Any& key);
  // Load of the String key s, without making an Any of it (a lookup by the
  // text, hashed as Any hashes it).
  std::pair<Any, bool> LoadString(std::string_view s);
  // Calls fn with the value of the String key s as the map holds it, copying
  // nothing; false (fn not called) when the key is absent or deleted. fn must
  // be short and must not wait: the values the map lets go while it runs are
  // kept until it returns. It may use the map.
  bool VisitString(std::string_view s, const std::function<void(const Any& value)>& fn);
  // Sets the key's value, adding the key when needed.
  void Store(const Any& key, Any value);
  // The existing value with loaded true, or stores `value` and returns it with
  // loaded false.
  std::pair<Any, bool> LoadOrStore(const Any& key, Any value);
  // Deletes the key; its former value and whether it was present.
  std::pair<Any, bool> LoadAndDelete(const Any& key);
  void Delete(const Any& key);
  // Deletes the key; whether it was present.
  bool Remove(const Any& key);
  // Calls fn for each present entry, in no fixed order, until fn returns false.
  // fn may call any operation on this map. Each key is visited at most once; a
  // key stored or deleted meanwhile may or may not be seen.
  void Range(const std::function<bool(const Any& key, const Any& value)>& fn);

  // Internal state, for status texts and tests.
  struct Stats {
    int64_t snapshot_keys = 0;  // keys in the snapshot, deleted ones included
    bool amended = false;       // the dirty map holds keys the snapshot lacks
    int64_t dirty_keys = -1;    // keys in the dirty map; -1 when there is none
    int64_t misses = 0;
  };
  Stats GetStats();

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  // Any's hash and equality, also between an Any key and a text, so that a
  // text finds its String key without becoming an Any.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Any& k) const { return k.Hash(); }
    size_t operator()(std::string_view s) const { return Any::TextHash(s); }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Any& a, const Any& b) const { return a == b; }
    bool operator()(const Any& a, std::string_view b) const {
      const std::string* s = a.TryStr();
      return s && *s == b;
    }
    bool operator()(std::string_view a, const Any& b) const { return (*this)(b, a); }
  };
  using EntryMap = std::unordered_map<Any, EntryPtr, KeyHash, KeyEq>;
  struct ReadOnly {
    std::shared_ptr<const EntryMap> m;  // never null
    bool amended = false;
  };
  struct Retired {
    uint64_t epoch;
    std::unique_ptr<const Any> value;
    std::shared_ptr<const ReadOnly> snapshot;
  };

  // Load of a key given as an Any or as a text.
  template <class K>
  std::pair<Any, bool> load(const K& key);
  // Steps marked Locked run with mu_ held.
  // Deletes the key; copies the former value into *former when given.
  bool deleteKey(const Any& key, Any* former);
  void missLocked();
  void dirtyLocked();
  // Before a new key goes into the dirty map: marks the snapshot amended.
  void addingKeyLocked();
  // deleted: the deleted keys r holds (as far as they are known).
  void publishLocked(std::shared_ptr<const ReadOnly> r, int64_t deleted);
  void promoteLocked();
  // A key of the snapshot was deleted: once enough were, a snapshot without
  // them takes over, so that deleted keys (and what they hold) do not stay
  // for as long as no new key comes.
  void deletedFromSnapshot();
  // Promotes, and publishes a snapshot without the deleted keys when there are.
  void compactLocked();
  const ReadOnly& readLocked() const;
  void retire(const Any* value);
  void retire(std::shared_ptr<const ReadOnly> snapshot);
  void reclaim();

  std::mutex mu_;
  // The published snapshot for lock-free readers; null until the first store.
  std::atomic<const ReadOnly*> read_{nullptr};
  std::shared_ptr<const ReadOnly> read_owner_;  // owns *read_; guarded by mu_
  std::unique_ptr<EntryMap> dirty_;             // guarded by mu_
  int64_t misses_ = 0;                          // guarded by mu_
  // Keys of the snapshot deleted since it was published, and how many of
  // them make it go (a quarter of its keys, at least kCompactMin).
  std::atomic<int64_t> deletedKeys_{0};
  std::atomic<int64_t> compactAt_{kCompactMin};
  std::atomic<int64_t> dirtyDeleted_{0};  // of them, those the dirty map shares
  static constexpr int64_t kCompactMin = 8;

  std::mutex retire_mu_;
  std::vector<Retired> retired_;  // guarded by retire_mu_
};

// Number of present entries, counted by a full Range.
int64_t SyncMapLength(SyncMap& m);

}  // namespace ephgate::utils
