#pragma once
// GSyncMapGroup: the framework's keyed registry, a SyncMap with typed getters
// that fall back to a default, create-on-first-use, counting, and filtered and
// ordered listings. GSyncMap hands out one group per group key.
//
// Callbacks (make and discard, filters, less functions, visitors) run on the
// calling thread without any lock held, so they may use the same group. A
// listing is a walk, not a snapshot: values stored or deleted meanwhile may or
// may not be included.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/object.h"
#include "utils/sync_map.h"

namespace ephgate::utils {

// Capabilities a stored object may offer (found with dynamic_cast).
class ICompareLess {
 public:
  virtual ~ICompareLess() = default;
  // Whether this value orders itself before other.
  virtual bool CompareLess(const Any& other) const = 0;
};
class ISearchVal {
 public:
  virtual ~ISearchVal() = default;
  // Whether this value matches a search value.
  virtual bool SearchVal(const Any& search) const = 0;
};

class GSyncMapGroup : public Object {
 public:
  using KVFilter = std::function<bool(const Any& k, const Any& v)>;
  using Less = std::function<bool(const Any& a, const Any& b)>;
  using KVLess = std::function<bool(const Any& k1, const Any& v1, const Any& k2, const Any& v2)>;
  using KVVisit = std::function<bool(const Any& k, const Any& v)>;

  GSyncMapGroup() = default;
  GSyncMapGroup(const GSyncMapGroup&) = delete;
  GSyncMapGroup& operator=(const GSyncMapGroup&) = delete;

  // The value by GetInt32Value (GetStrValue) with def; def when absent.
  int32_t AsInt32(const Any& k, int32_t def);
  std::string AsString(const Any& k, const std::string& def);
  // Stores "k=v;k2=v2" pairs as texts, in order (a later key wins); a piece
  // without "=" is a key with the empty value.
  void BatchSetFromStr(std::string_view s);
  // Deletes every key visited by one walk.
  void Clear();
  bool Contain(const Any& k);
  // Number of entries (a full walk).
  int64_t Count();
  // Number of entries for which fn returns true (fn sees every entry).
  int64_t CountFunc(const KVFilter& fn);
  // Values that pass TrySearchVal (all when search is nil), sorted by CompareLess.
  AnyList FilterAndSort(const Any& search);
  // The same values handed to fn(index, value) until fn returns false.
  void FilterAndSortRange(const Any& search, const std::function<bool(int index, const Any& v)>& fn);
  // The stored value (also a stored nil), else def.
  Any Get(const Any& k, const Any& def = Any());
  AnyList List();
  // Values whose entry passes filter (all when filter is empty), sorted by
  // less when given.
  AnyList ListEx(const KVFilter& filter, const Less& less);
  // The key/value pairs that pass filter, sorted by less when given, handed to
  // fn in order until fn returns false.
  void ListRangeV2(const KVFilter& filter, const KVLess& less, const KVVisit& fn);
  // All values sorted by less.
  AnyList ListSorted(const Less& less);
  std::pair<Any, bool> LoadOrStore(const Any& k, Any v);
  // The first result of LoadOrStoreFunc2.
  Any LoadOrStoreFunc(const Any& k, const std::function<Any()>& make,
                      const std::function<void(const Any&)>& discard = nullptr);
  // Creates on first use: the present value (loaded true) without calling
  // make; otherwise make's fresh value is offered, and when another thread
  // stored first the fresh value goes to discard and the stored one is
  // returned. Exactly one value ends up stored and every caller gets it.
  std::pair<Any, bool> LoadOrStoreFunc2(const Any& k, const std::function<Any()>& make,
                                        const std::function<void(const Any&)>& discard = nullptr);
  // The first element of ListEx; nil when that list is empty.
  Any PickFirst(const KVFilter& filter, const Less& less);
  void Range(const KVVisit& fn);
  void Remove(const Any& k);
  std::pair<Any, bool> RemoveAndGet(const Any& k);
  bool RemoveEx(const Any& k);
  void Set(const Any& k, Any v);
  void Store(const Any& k, Any v);
  // The text values of ListEx joined by sep; other values are left out.
  std::string ValAsString(std::string_view sep, const KVFilter& filter, const Less& less);
  // The text values, ascending (order 0) or descending, joined by sep.
  std::string ValAsString2(std::string_view sep, const KVFilter& filter, int order);

 private:
  SyncMap storeMap_;
};
using GSyncMapGroupPtr = std::shared_ptr<GSyncMapGroup>;

// One GSyncMapGroup per group key, created on first use, never replaced.
class GSyncMap {
 public:
  GSyncMap() = default;
  GSyncMap(const GSyncMap&) = delete;
  GSyncMap& operator=(const GSyncMap&) = delete;

  // The group of the key; concurrent first callers all get the same group.
  GSyncMapGroupPtr CheckGetGroup(const Any& key);

 private:
  SyncMap groups_;
};

// The ordering of FilterAndSort: a's CompareLess, else the negation of b's,
// else numeric for 64-bit integers and floats (a first), else the "%v" texts
// byte by byte. A comparison that involves not-a-number is false.
bool CompareLess(const Any& a, const Any& b);
// SearchVal of v when v offers ISearchVal, else true.
bool TrySearchVal(const Any& v, const Any& search);
// Position of the first element deeply equal to v; -1 when none or when list
// is not a list (a byte list counts as a list of uint8).
int SliceIndex(const Any& list, const Any& v);
int SliceIndex(const AnyList& list, const Any& v);

}  // namespace ephgate::utils
