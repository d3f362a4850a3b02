#pragma once
// DLinklist: the doubly linked list under every queue of the framework, and
// the process-wide pool of reusable DLinkNode objects.
//
// A list has no lock of its own: the type that owns it serialises access.
// Two sentinels (head and tail) remove every end-of-list special case. Nodes
// are shared objects: a list holds the nodes linked into it, and whoever
// removes a node holds it from then on. Owners take nodes from the pool with
// NewDlinknodeFromPool and give them back with release2Pool once unlinked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/any.h"

namespace ephgate::utils {

class DLinklist;
class DLinkNode;
using DLinkNodePtr = std::shared_ptr<DLinkNode>;

class DLinkNode : public std::enable_shared_from_this<DLinkNode> {
 public:
  static constexpr uint8_t kTagHead = 255;
  static constexpr uint8_t kTagTail = 254;
  // poolflag values.
  static constexpr int32_t kNotPooled = 0;
  static constexpr int32_t kPoolInUse = 1;
  static constexpr int32_t kPoolIdle = 2;

  DLinkNode() = default;
  explicit DLinkNode(Any v) : Value(std::move(v)) {}
  DLinkNode(const DLinkNode&) = delete;
  DLinkNode& operator=(const DLinkNode&) = delete;

  // The payload.
  Any Value;

  // The successor as linked: the next payload node, the tail sentinel after the
  // last one, nothing for a node that is not linked.
  DLinkNodePtr Next() const { return next_; }
  uint8_t tag() const { return tag_; }
  bool IsSentinel() const { return tag_ != 0; }
  // The list the node was last linked into (kept after removal); only for
  // identity comparison, it may refer to a list that no longer exists.
  const DLinklist* owner() const { return owner_.load(std::memory_order_relaxed); }
  int32_t poolflag() const { return poolflag_.load(std::memory_order_relaxed); }
  // Changes every time the node is unlinked, so a holder of an old reference
  // can tell whether the node still holds what it saw (the node may have been
  // removed, pooled and linked again meanwhile). Safe to read from any thread.
  uint64_t generation() const { return gen_.load(std::memory_order_relaxed); }
  bool linked() const { return next_ != nullptr; }

  // Gives a pool node back: only when poolflag changes from 1 to 2 by one
  // compare-and-swap, so a node is never put in twice and a node made outside
  // the pool never goes in. The value is cleared so that an idle node keeps
  // nothing alive. A node that is still linked is not taken.
  void release2Pool();

 private:
  friend class DLinklist;
  friend DLinkNodePtr NewDlinknodeFromPool(Any v);
  friend DLinkNodePtr NewDlinknode(Any v);

  uint8_t tag_ = 0;
  std::atomic<const DLinklist*> owner_{nullptr};
  DLinkNode* pre_ = nullptr;  // the predecessor owns this node through its next_
  DLinkNodePtr next_;
  std::atomic<int32_t> poolflag_{kNotPooled};
  std::atomic<uint64_t> gen_{0};
};

// A plain node (not from the pool) holding v.
DLinkNodePtr NewDlinknode(Any v);
// A node from the process-wide pool holding v, unlinked, poolflag 1.
DLinkNodePtr NewDlinknodeFromPool(Any v);

class DLinklist {
 public:
  DLinklist();
  ~DLinklist();
  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;

  // Links an unlinked node right after the head (before the tail) sentinel.
  // A node that is still linked somewhere, a sentinel or null panics.
  void InsertToFirst(const DLinkNodePtr& node);
  void Append(const DLinkNodePtr& node);
  // Appends a plain node (poolflag 0) holding v.
  void AppendValue(Any v);
  // Unlinks the node; false, changing nothing, when the list is empty, the node
  // is not linked, is a sentinel or belongs to another list. The cursor on the
  // node moves on as FetchNext would.
  bool Remove(const DLinkNodePtr& node);
  // Removes and returns the first (last) payload node; null when empty.
  DLinkNodePtr RemoveFirst();
  DLinkNodePtr RemoveLast();
  // The first payload node without moving the cursor; null when empty.
  DLinkNodePtr First() const;
  // The last payload node without moving the cursor; null when empty.
  DLinkNodePtr Last() const;
  // Cursor to the first (last) payload node, which is returned; on an empty
  // list the cursor goes to the head (tail) sentinel and null is returned.
  DLinkNodePtr SeekFirst();
  DLinkNodePtr SeekLast();
  // Cursor one node on (back); null with the cursor on the tail (head) sentinel
  // when there is no payload node that way.
  DLinkNodePtr FetchNext();
  DLinkNodePtr FetchPre();
  int32_t Count() const { return cnt_; }
  // Payload values (nodes) from first to last.
  AnyList List() const;
  std::vector<DLinkNodePtr> Nodes() const;
  // Calls fn with every value from first to last, whatever fn returns; the
  // number of calls that returned true.
  int Range(const std::function<bool(const Any& value)>& fn);
  // Visits the values from first to last with index 0, 1, …; a node whose
  // remove flag fn sets is removed and handed to onRemoved (when given). Stops
  // when fn returns false and returns that node's index; otherwise returns the
  // number of nodes visited. A walk whose next node was unlinked by a callback
  // ends there.
  int RangeEx(const std::function<bool(int index, const Any& value, bool& remove)>& fn,
              const std::function<void(const DLinkNodePtr& node)>& onRemoved = nullptr);

  // The sentinels and the cursor (for owners that walk by hand, and tests).
  const DLinkNodePtr& Head() const { return head_; }
  const DLinkNodePtr& Tail() const { return tail_; }
  const DLinkNodePtr& Cursor() const { return cursor_; }

 private:
  void linkAfter(DLinkNode* pre, const DLinkNodePtr& node);
  void checkInsertable(const DLinkNodePtr& node) const;
  static void bumpGeneration(DLinkNode& n);

  DLinkNodePtr head_;
  DLinkNodePtr tail_;
  DLinkNodePtr cursor_;
  int32_t cnt_ = 0;
};

std::shared_ptr<DLinklist> NewDlinklist();

}  // namespace ephgate::utils
