#include "utils/block_counter.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "utils/bytes_builder.h"
#include "utils/counters.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::utils {

// BlockItem ----------------------------------------------------------------------

void BlockItem::EndUse() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
  }
  if (auto owner = owner_.lock()) {
    owner->EndUse();
    owner->blockMap_.Remove(Any::Uint64(id_));
  }
}

std::string BlockItem::DebugInfo() const {
  std::lock_guard lk(mu_);
  return debugInfo_;
}

void BlockItem::SetDebugInfo(std::string info) {
  std::lock_guard lk(mu_);
  debugInfo_ = std::move(info);
}

std::string BlockItem::String() const { return Sprintf("BlockItem[%d]", id_); }

// BlockCounter -------------------------------------------------------------------

BlockCounter::BlockCounter(Private, int32_t n) : max_(n < 0 ? 0 : n), free_(max_) {}

BlockCounterPtr NewBlockCounter(int32_t n) { return std::make_shared<BlockCounter>(BlockCounter::Private{}, n); }

BlockCounter& BlockCounter::ConfigID(std::string id) {
  std::lock_guard lk(mu_);
  id_ = std::move(id);
  return *this;
}

std::string BlockCounter::Id() const {
  std::lock_guard lk(mu_);
  return id_;
}

void BlockCounter::BeginUse() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0; });
  --free_;
}

bool BlockCounter::TryBeginUse() {
  std::lock_guard lk(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

bool BlockCounter::EndUse() {
  {
    std::lock_guard lk(mu_);
    if (free_ >= max_) return false;  // nothing was taken: the gate keeps its size
    ++free_;
  }
  cv_.notify_one();
  return true;
}

BlockItemPtr BlockCounter::BeginUse2() {
  BeginUse();
  auto self = std::static_pointer_cast<BlockCounter>(weak_from_this().lock());
  auto item = std::make_shared<BlockItem>(NewObjectDNA64(), GetCallStack(), Now(), self);
  blockMap_.Store(Any::Uint64(item->Id()), Any(item));
  return item;
}

int64_t BlockCounter::UseCnt() const {
  std::lock_guard lk(mu_);
  return int64_t(max_) - free_;
}

std::string BlockCounter::String() const {
  BytesBuilder b;
  b.Appendf("max:%d, block cnt:%d\r\n", Any::Int32(max_), UseCnt());
  std::vector<BlockItemPtr> items;
  blockMap_.Range([&](const Any&, const Any& v) {
    if (auto it = v.ObjAs<BlockItem>()) items.push_back(std::move(it));
    return true;
  });
  std::stable_sort(items.begin(), items.end(),
                   [](const BlockItemPtr& a, const BlockItemPtr& c) { return a->BeginTime().Before(c->BeginTime()); });
  for (const auto& it : items) {
    b.Appendf("id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n", it->Id(),
              DateTimeString2(it->BeginTime()), it->DebugInfo(), it->CallStack());
  }
  return b.TakeString();
}

}  // namespace ephgate::utils
