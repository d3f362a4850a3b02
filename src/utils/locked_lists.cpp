#include "utils/locked_lists.h"

#include <mutex>
#include <vector>

#include "base/no_destructor.h"
#include "utils/time_text.h"

namespace ephgate::utils {

namespace {
constexpr size_t kSafeListRoom = 1024;

// The argument list of an entry.
const AnyList& entryArgs(const Any& e) {
  static const NoDestructor<AnyList> kNone;
  const AnyList* l = e.TryList();
  return l ? *l : *kNone;
}
}  // namespace

// ---- SafeList ---------------------------------------------------------------

SafeList::SafeList() { list_.reserve(kSafeListRoom); }

std::shared_ptr<SafeList> NewSafeList() { return std::make_shared<SafeList>(); }

void SafeList::Add(Any v) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  list_.push_back(std::move(v));
}

bool SafeList::Remove(const Any& v) {
  Any gone;  // released after the lock
  std::unique_lock<std::shared_mutex> lk(lock_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (*it == v) {
      gone = std::move(*it);
      list_.erase(it);
      lk.unlock();
      return true;
    }
  }
  return false;
}

bool SafeList::Exists(const Any& v) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  for (const auto& e : list_) {
    if (e == v) return true;
  }
  return false;
}

bool SafeList::AddIfNoExists(Any v) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  for (const auto& e : list_) {
    if (e == v) return false;
  }
  list_.push_back(std::move(v));
  return true;
}

void SafeList::Clear() {
  AnyList old;
  old.reserve(kSafeListRoom);
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    list_.swap(old);
  }
  // The old elements are released here, outside the lock.
}

AnyList SafeList::copy() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return list_;
}

void SafeList::ForEach(const std::function<void(const Any& v)>& fn) {
  for (const auto& v : copy()) fn(v);
}

void SafeList::Range(const std::function<bool(const Any& v)>& fn) {
  for (const auto& v : copy()) {
    if (!fn(v)) break;
  }
}

int64_t SafeList::Count() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return int64_t(list_.size());
}

// ---- SyncCycleList ----------------------------------------------------------

SyncCycleList::SyncCycleList() : dlist_(NewDlinklist()) {}

std::shared_ptr<SyncCycleList> NewSyncCycleList() { return std::make_shared<SyncCycleList>(); }

int32_t SyncCycleList::Count() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return dlist_->Count();
}

void SyncCycleList::PushList(AnyList args) {
  DLinkNodePtr n = NewDlinknodeFromPool(Any(std::move(args)));
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    dlist_->Append(n);
  }
  checkTrim();
}

void SyncCycleList::logText(const std::string& msg) { Push(Sprintf("[%s]%s", NowString(), msg)); }

void SyncCycleList::checkTrim() {
  for (;;) {
    const int32_t max = max_size_.load(std::memory_order_relaxed);
    if (max <= 0 || Count() <= max) return;
    if (!RemoveFirst().first) return;
  }
}

std::pair<bool, AnyList> SyncCycleList::PeekFirst() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  DLinkNodePtr n = dlist_->First();
  if (!n) return {false, AnyList()};
  return {true, entryArgs(n->Value)};
}

std::pair<bool, AnyList> SyncCycleList::RemoveFirst() {
  DLinkNodePtr n;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    n = dlist_->RemoveFirst();
  }
  if (!n) return {false, AnyList()};
  AnyList args = entryArgs(n->Value);
  n->release2Pool();  // clears the node's value
  if (OnRemoveEvent) OnRemoveEvent(args);
  return {true, std::move(args)};
}

std::vector<Any> SyncCycleList::copyEntries() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return dlist_->List();
}

int SyncCycleList::Range(const std::function<bool(const AnyList& args)>& fn) {
  int calls = 0;
  for (const auto& e : copyEntries()) {
    ++calls;
    if (!fn(entryArgs(e))) break;
  }
  return calls;
}

int SyncCycleList::RangeDesc(const std::function<bool(const AnyList& args)>& fn) {
  int calls = 0;
  const std::vector<Any> entries = copyEntries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    ++calls;
    if (!fn(entryArgs(*it))) break;
  }
  return calls;
}

int SyncCycleList::Clear() {
  int n = 0;
  while (RemoveFirst().first) ++n;
  return n;
}

}  // namespace ephgate::utils
