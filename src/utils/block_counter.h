#pragma once
// BlockCounter: a gate that lets at most n holders in at the same time.
// BeginUse waits for a free slot, EndUse gives one back. The debugging form
// BeginUse2 also records who holds the slot (a BlockItem with an id, the begin
// time and the holder's call stack), so String can list the holders, oldest
// first, when the gate seems stuck.
//
// A give-back without a matching take never blocks and never adds a slot
// beyond the gate's size: it is ignored (EndUse reports it with false). An
// item's EndUse counts once, however often it is called.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/object.h"
#include "base/time.h"
#include "utils/gsync_map_group.h"

namespace ephgate::utils {

class BlockCounter;

// One slot taken with BeginUse2.
class BlockItem : public Object {
 public:
  BlockItem(uint64_t id, std::string callstack, Time beginT, std::weak_ptr<BlockCounter> owner)
      : id_(id), callstack_(std::move(callstack)), beginT_(std::move(beginT)), owner_(std::move(owner)) {}

  // Gives the slot back to the owner and removes this item from its report.
  // Only the first call counts.
  void EndUse();

  uint64_t Id() const { return id_; }
  const std::string& CallStack() const { return callstack_; }
  const Time& BeginTime() const { return beginT_; }
  // Free text of the holder, shown in the owner's report as "debuginfo:".
  std::string DebugInfo() const;
  void SetDebugInfo(std::string info);

  std::string String() const override;

 private:
  const uint64_t id_;
  const std::string callstack_;
  const Time beginT_;
  const std::weak_ptr<BlockCounter> owner_;
  mutable std::mutex mu_;
  std::string debugInfo_;  // guarded by mu_
  bool ended_ = false;     // guarded by mu_
};
using BlockItemPtr = std::shared_ptr<BlockItem>;

class BlockCounter : public Object {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Made by NewBlockCounter only: items refer back to the counter.
  BlockCounter(Private, int32_t n);
  BlockCounter(const BlockCounter&) = delete;
  BlockCounter& operator=(const BlockCounter&) = delete;

  // Sets the name for reports; returns this counter.
  BlockCounter& ConfigID(std::string id);
  std::string Id() const;

  // Takes a slot, waiting while none is free.
  void BeginUse();
  // Takes a slot when one is free now.
  bool TryBeginUse();
  // Gives a slot back; false (and nothing changes) when no slot was taken.
  bool EndUse();
  // As BeginUse, then records and returns an item for the slot.
  BlockItemPtr BeginUse2();

  // Slots in use.
  int64_t UseCnt() const;
  int32_t Max() const { return max_; }
  // "max:<n>, block cnt:<in use>\r\n", then per recorded item, oldest first:
  // "id:<id>, start block time:<time>, debuginfo:<info>, callstack:\r\n<stack>\r\n\r\n".
  // A walk, not a snapshot: the first line may disagree with the items for a moment.
  std::string String() const override;

 private:
  friend class BlockItem;
  friend std::shared_ptr<BlockCounter> NewBlockCounter(int32_t n);

  const int32_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int32_t free_;    // guarded by mu_; free + in use == max_
  std::string id_;  // guarded by mu_
  mutable GSyncMapGroup blockMap_;
};
using BlockCounterPtr = std::shared_ptr<BlockCounter>;

// A gate of n slots, all free (n below 0 counts as 0).
BlockCounterPtr NewBlockCounter(int32_t n);

}  // namespace ephgate::utils
