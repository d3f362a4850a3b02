#include "utils/queues.h"

#include <mutex>
#include <vector>

namespace ephgate::utils {

namespace {
// Takes the value out of an unlinked pool node and gives the node back.
Any takeValue(const DLinkNodePtr& n) {
  Any v = std::move(n->Value);
  n->Value = Any();
  n->release2Pool();
  return v;
}
}  // namespace

// ---- SyncQueue --------------------------------------------------------------

SyncQueue::SyncQueue() : dlist_(NewDlinklist()) {}

std::shared_ptr<SyncQueue> NewSyncQueue() { return std::make_shared<SyncQueue>(); }

int32_t SyncQueue::Count() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return dlist_->Count();
}

void SyncQueue::Push(Any v) {
  DLinkNodePtr n = NewDlinknodeFromPool(std::move(v));
  std::unique_lock<std::shared_mutex> lk(lock_);
  dlist_->Append(n);
}

std::pair<bool, Any> SyncQueue::Pop() {
  DLinkNodePtr n;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    n = dlist_->RemoveFirst();
  }
  if (!n) return {false, Any()};
  return {true, takeValue(n)};
}

std::pair<bool, Any> SyncQueue::Peek() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  DLinkNodePtr n = dlist_->First();
  if (!n) return {false, Any()};
  return {true, n->Value};
}

void SyncQueue::Reset() {
  std::vector<DLinkNodePtr> nodes;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    nodes.reserve(size_t(dlist_->Count()));
    while (DLinkNodePtr n = dlist_->RemoveFirst()) nodes.push_back(std::move(n));
  }
  // Values are released outside the lock: their destructors may use the queue.
  for (const auto& n : nodes) takeValue(n);
}

int SyncQueue::PopTaskArgMaxFunc(int max, const std::function<bool(const Any& v)>& fn) {
  int count = 0;
  while (count < max) {
    auto [ok, v] = Pop();
    if (!ok) break;
    ++count;
    if (!fn(v)) break;
  }
  return count;
}

void SyncQueue::Range(const std::function<bool(int index, const Any& v, bool& remove)>& fn) {
  struct Seen {
    DLinkNodePtr node;
    uint64_t gen;
    Any value;
  };
  std::vector<Seen> seen;
  {
    std::shared_lock<std::shared_mutex> lk(lock_);
    seen.reserve(size_t(dlist_->Count()));
    for (DLinkNodePtr n = dlist_->First(); n && !n->IsSentinel(); n = n->Next()) {
      seen.push_back(Seen{n, n->generation(), n->Value});
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    bool remove = false;
    const bool cont = fn(int(i), seen[i].value, remove);
    if (remove) {
      DLinkNodePtr gone;
      {
        std::unique_lock<std::shared_mutex> lk(lock_);
        // The node's generation changes whenever it is unlinked: when it is
        // unchanged the node still holds this very entry in this queue. A
        // node popped and reused for a newer value is left alone.
        const DLinkNodePtr& n = seen[i].node;
        if (n->generation() == seen[i].gen && dlist_->Remove(n)) gone = n;
      }
      if (gone) takeValue(gone);
    }
    if (!cont) break;
  }
}

// ---- QueueMax ---------------------------------------------------------------

QueueMax::QueueMax() : dlist_(NewDlinklist()) {}

std::shared_ptr<QueueMax> NewQueueMax() { return std::make_shared<QueueMax>(); }

void QueueMax::removed(const DLinkNodePtr& node) {
  Any v = takeValue(node);
  if (OnRemoveFunc) OnRemoveFunc(*this, v);
}

void QueueMax::Push(Any v) {
  DLinkNodePtr n = NewDlinknodeFromPool(std::move(v));
  if (max_queue_size_ >= 0 && int64_t(dlist_->Count()) >= max_queue_size_) {
    if (DLinkNodePtr old = dlist_->RemoveFirst()) removed(old);
  }
  dlist_->Append(n);
}

std::pair<bool, Any> QueueMax::Pop() {
  DLinkNodePtr n = dlist_->RemoveFirst();
  if (!n) return {false, Any()};
  Any v = takeValue(n);
  if (OnRemoveFunc) OnRemoveFunc(*this, v);
  return {true, std::move(v)};
}

std::pair<bool, Any> QueueMax::Peek() {
  DLinkNodePtr n = dlist_->SeekFirst();
  if (!n) return {false, Any()};
  return {true, n->Value};
}

Any QueueMax::FetchLast() {
  DLinkNodePtr n = dlist_->SeekLast();
  return n ? n->Value : Any();
}

Any QueueMax::FetchPre() {
  DLinkNodePtr n = dlist_->FetchPre();
  return n ? n->Value : Any();
}

bool QueueMax::CheckMatchN(int n, const std::function<bool(const Any& older, const Any& newer)>& fn) {
  if (dlist_->Count() < n || n <= 1) return false;
  DLinkNodePtr cur = dlist_->SeekLast();
  if (!cur) return false;
  Any current = cur->Value;
  bool result = false;
  for (int i = 0; i < n - 1; ++i) {
    DLinkNodePtr p = dlist_->FetchPre();
    Any older = p ? p->Value : Any();
    result = fn(older, current);
    if (!result) break;
    current = std::move(older);
  }
  return result;
}

void QueueMax::Range(const std::function<bool(int index, const Any& v, bool& remove)>& fn) {
  dlist_->RangeEx(fn, [this](const DLinkNodePtr& node) { removed(node); });
}

AnyList QueueMax::PeekAll() const { return dlist_->List(); }

AnyList QueueMax::PeekLast() const { return dlist_->List(); }

int32_t QueueMax::Count() const { return dlist_->Count(); }

}  // namespace ephgate::utils
