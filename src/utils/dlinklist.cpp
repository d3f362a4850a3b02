#include "utils/dlinklist.h"

#include <mutex>

#include "base/no_destructor.h"
#include "base/panic.h"

namespace ephgate::utils {

namespace {

// ---- The node pool ----------------------------------------------------------
//
// Each thread keeps a small cache of idle nodes; caches exchange halves with
// one shared store, so a producer thread and a consumer thread hand nodes to
// each other without allocating. Idle nodes beyond the limits are dropped.

constexpr size_t kLocalMax = 64;
constexpr size_t kSharedMax = 16384;

struct SharedNodes {
  std::mutex mu;
  std::vector<DLinkNodePtr> idle;
};
SharedNodes& sharedNodes() {
  static NoDestructor<SharedNodes> s;
  return *s;
}

struct LocalNodes {
  std::vector<DLinkNodePtr> idle;
};
constinit thread_local LocalNodes* t_nodes = nullptr;
constinit thread_local bool t_nodes_gone = false;

void giveShared(std::vector<DLinkNodePtr>& from, size_t n) {
  std::vector<DLinkNodePtr> drop;
  {
    SharedNodes& s = sharedNodes();
    std::lock_guard<std::mutex> lk(s.mu);
    while (n-- > 0 && !from.empty()) {
      if (s.idle.size() < kSharedMax) {
        s.idle.push_back(std::move(from.back()));
      } else {
        drop.push_back(std::move(from.back()));
      }
      from.pop_back();
    }
  }
}

// Hands the thread's idle nodes to the shared store when the thread ends.
struct LocalNodesOwner {
  bool armed = false;
  ~LocalNodesOwner() {
    LocalNodes* c = t_nodes;
    t_nodes = nullptr;
    t_nodes_gone = true;
    if (c) {
      giveShared(c->idle, c->idle.size());
      delete c;
    }
  }
};
thread_local LocalNodesOwner t_nodes_owner;

LocalNodes* localNodes() {
  if (t_nodes) return t_nodes;
  if (t_nodes_gone) return nullptr;
  t_nodes = new LocalNodes;
  t_nodes->idle.reserve(kLocalMax);
  t_nodes_owner.armed = true;
  return t_nodes;
}

DLinkNodePtr getPoolNode() {
  LocalNodes* c = localNodes();
  if (c && c->idle.empty()) {
    SharedNodes& s = sharedNodes();
    std::lock_guard<std::mutex> lk(s.mu);
    for (size_t i = 0; i < kLocalMax / 2 && !s.idle.empty(); ++i) {
      c->idle.push_back(std::move(s.idle.back()));
      s.idle.pop_back();
    }
  } else if (!c) {
    SharedNodes& s = sharedNodes();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.idle.empty()) {
      DLinkNodePtr n = std::move(s.idle.back());
      s.idle.pop_back();
      return n;
    }
  }
  if (c && !c->idle.empty()) {
    DLinkNodePtr n = std::move(c->idle.back());
    c->idle.pop_back();
    return n;
  }
  // The pool is empty: a fresh node; the taker sets its flag.
  return std::make_shared<DLinkNode>();
}

void putPoolNode(DLinkNodePtr n) {
  LocalNodes* c = localNodes();
  if (!c) {
    std::vector<DLinkNodePtr> one;
    one.push_back(std::move(n));
    giveShared(one, 1);
    return;
  }
  if (c->idle.size() >= kLocalMax) giveShared(c->idle, kLocalMax / 2);
  c->idle.push_back(std::move(n));
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------

void DLinkNode::release2Pool() {
  if (next_ || pre_) return;
  int32_t expected = kPoolInUse;
  if (!poolflag_.compare_exchange_strong(expected, kPoolIdle, std::memory_order_acq_rel)) return;
  Value = Any();
  if (DLinkNodePtr self = weak_from_this().lock()) putPoolNode(std::move(self));
}

DLinkNodePtr NewDlinknode(Any v) { return std::make_shared<DLinkNode>(std::move(v)); }

DLinkNodePtr NewDlinknodeFromPool(Any v) {
  DLinkNodePtr n = getPoolNode();
  n->poolflag_.store(DLinkNode::kPoolInUse, std::memory_order_relaxed);
  n->Value = std::move(v);
  return n;
}

// ---- List -------------------------------------------------------------------

DLinklist::DLinklist() {
  head_ = NewDlinknode(Any("fixHead"));
  tail_ = NewDlinknode(Any("fixTail"));
  head_->tag_ = DLinkNode::kTagHead;
  tail_->tag_ = DLinkNode::kTagTail;
  head_->next_ = tail_;
  tail_->pre_ = head_.get();
  cursor_ = head_;
  cnt_ = 0;
}

DLinklist::~DLinklist() {
  // Unlinks iteratively: a long chain of owning references must not be torn
  // down recursively.
  DLinkNodePtr n = std::move(head_->next_);
  while (n && n != tail_) {
    DLinkNodePtr next = std::move(n->next_);
    n->pre_ = nullptr;
    bumpGeneration(*n);
    n = std::move(next);
  }
  tail_->pre_ = nullptr;
}

std::shared_ptr<DLinklist> NewDlinklist() { return std::make_shared<DLinklist>(); }

// Only the list's owner changes a linked node, one thread at a time; other
// threads may read the generation concurrently.
void DLinklist::bumpGeneration(DLinkNode& n) {
  n.gen_.store(n.gen_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void DLinklist::checkInsertable(const DLinkNodePtr& node) const {
  if (!node) Panic(Any("DLinklist: null node"));
  if (node->IsSentinel()) Panic(Any("DLinklist: a sentinel cannot be inserted"));
  if (node->next_ || node->pre_) Panic(Any("DLinklist: node is still linked"));
}

void DLinklist::linkAfter(DLinkNode* pre, const DLinkNodePtr& node) {
  node->pre_ = pre;
  node->next_ = pre->next_;
  node->next_->pre_ = node.get();
  pre->next_ = node;
  node->owner_.store(this, std::memory_order_relaxed);
  ++cnt_;
}

void DLinklist::InsertToFirst(const DLinkNodePtr& node) {
  checkInsertable(node);
  linkAfter(head_.get(), node);
}

void DLinklist::Append(const DLinkNodePtr& node) {
  checkInsertable(node);
  linkAfter(tail_->pre_, node);
}

void DLinklist::AppendValue(Any v) { Append(NewDlinknode(std::move(v))); }

bool DLinklist::Remove(const DLinkNodePtr& node) {
  if (cnt_ == 0 || !node || !node->next_ || !node->pre_ || node->owner() != this || node->IsSentinel()) {
    return false;
  }
  DLinkNodePtr keep = node;  // node may refer to a link that is about to change
  if (cursor_ == keep) cursor_ = keep->next_;
  DLinkNode* pre = keep->pre_;
  DLinkNodePtr next = std::move(keep->next_);
  next->pre_ = pre;
  pre->next_ = std::move(next);
  keep->pre_ = nullptr;
  bumpGeneration(*keep);
  --cnt_;
  return true;
}

DLinkNodePtr DLinklist::RemoveFirst() {
  if (cnt_ == 0) return nullptr;
  DLinkNodePtr n = head_->next_;
  return Remove(n) ? n : nullptr;
}

DLinkNodePtr DLinklist::RemoveLast() {
  if (cnt_ == 0) return nullptr;
  DLinkNodePtr n = tail_->pre_->shared_from_this();
  return Remove(n) ? n : nullptr;
}

DLinkNodePtr DLinklist::First() const { return cnt_ == 0 ? nullptr : head_->next_; }

DLinkNodePtr DLinklist::Last() const { return cnt_ == 0 ? nullptr : tail_->pre_->shared_from_this(); }

DLinkNodePtr DLinklist::SeekFirst() {
  if (cnt_ == 0) {
    cursor_ = head_;
    return nullptr;
  }
  cursor_ = head_->next_;
  return cursor_;
}

DLinkNodePtr DLinklist::SeekLast() {
  if (cnt_ == 0) {
    cursor_ = tail_;
    return nullptr;
  }
  cursor_ = tail_->pre_->shared_from_this();
  return cursor_;
}

DLinkNodePtr DLinklist::FetchNext() {
  if (cursor_ == tail_) return nullptr;
  DLinkNodePtr n = cursor_->next_;
  if (!n || n == tail_) {
    cursor_ = tail_;
    return nullptr;
  }
  cursor_ = std::move(n);
  return cursor_;
}

DLinkNodePtr DLinklist::FetchPre() {
  if (cursor_ == head_) return nullptr;
  DLinkNode* p = cursor_->pre_;
  if (!p || p == head_.get()) {
    cursor_ = head_;
    return nullptr;
  }
  cursor_ = p->shared_from_this();
  return cursor_;
}

AnyList DLinklist::List() const {
  AnyList out;
  out.reserve(size_t(cnt_));
  for (DLinkNode* n = head_->next_.get(); n && n != tail_.get(); n = n->next_.get()) out.push_back(n->Value);
  return out;
}

std::vector<DLinkNodePtr> DLinklist::Nodes() const {
  std::vector<DLinkNodePtr> out;
  out.reserve(size_t(cnt_));
  for (DLinkNodePtr n = head_->next_; n && n != tail_; n = n->next_) out.push_back(n);
  return out;
}

namespace {
// Whether the walk can go on with n: the tail ends it, a node unlinked or moved
// to another list by a callback breaks it.
bool walkable(const DLinkNodePtr& n, const DLinklist* list) {
  return n && (n == list->Tail() || (n->linked() && n->owner() == list));
}
}  // namespace

int DLinklist::Range(const std::function<bool(const Any& value)>& fn) {
  int count = 0;
  DLinkNodePtr n = head_->next_;
  while (n && n != tail_) {
    DLinkNodePtr next = n->next_;
    if (fn(n->Value)) ++count;
    if (n->linked()) next = n->next_;
    if (!walkable(next, this)) break;
    n = std::move(next);
  }
  return count;
}

int DLinklist::RangeEx(const std::function<bool(int index, const Any& value, bool& remove)>& fn,
                       const std::function<void(const DLinkNodePtr& node)>& onRemoved) {
  if (cnt_ == 0) return 0;
  int index = 0;
  DLinkNodePtr n = head_->next_;
  while (n && n != tail_) {
    bool remove = false;
    const bool cont = fn(index, n->Value, remove);
    DLinkNodePtr next = n->next_;
    if (remove && Remove(n) && onRemoved) onRemoved(n);
    if (!cont) return index;
    ++index;
    if (!walkable(next, this)) break;
    n = std::move(next);
  }
  return index;
}

}  // namespace ephgate::utils
