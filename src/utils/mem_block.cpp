#include "utils/mem_block.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace ephgate::utils {

namespace {
constexpr int64_t kDefaultMaxSize = 10240;
constexpr int64_t kMaxMaxSize = 10 * 1024 * 1024;
// Idle blocks a pool keeps, at most about this many bytes (and at least 64).
constexpr size_t kIdleBytes = 4 * 1024 * 1024;
constexpr size_t kMaxIndex = 65535;  // the indexes are 16 bits

MemBlockPtr blockOf(const DLinkNodePtr& n) { return std::static_pointer_cast<MemBlock>(n->Value.Obj()); }
}  // namespace

// ---- MemBlock ---------------------------------------------------------------

size_t MemBlock::FreeRoom() const {
  const size_t cap = std::min(data_.size(), kMaxIndex);
  return cap > write_idx_ ? cap - write_idx_ : 0;
}

std::span<const uint8_t> MemBlock::GetBytes() const {
  return std::span<const uint8_t>(data_.data(), std::min<size_t>(write_idx_, data_.size()));
}

std::pair<size_t, Error> MemBlock::Write(std::span<const uint8_t> b) {
  const size_t n = std::min(b.size(), FreeRoom());
  if (n > 0) {
    std::memcpy(data_.data() + write_idx_, b.data(), n);
    write_idx_ = uint16_t(write_idx_ + n);
  }
  return {n, Error()};
}

void MemBlock::Release2Pool() {
  MemBlockPoolPtr pool = owner_pool_.lock();
  if (!pool) return;
  tag_ = Any();
  pool->PutBack(std::static_pointer_cast<MemBlock>(shared_from_this()));
}

void MemBlock::ReleaseAuto() {
  tag_ = Any();
  MemBlockPoolPtr pool = owner_pool_.lock();
  if (pool) pool->PutBack(std::static_pointer_cast<MemBlock>(shared_from_this()));
}

// ---- MemBlockPool -----------------------------------------------------------

MemBlockPoolPtr NewMemBlockPool(uint16_t block_size) { return std::make_shared<MemBlockPool>(block_size); }

MemBlockPtr MemBlockPool::NewFunc() {
  auto b = std::make_shared<MemBlock>();
  b->data_.assign(BlockSize(), 0);
  b->owner_pool_ = weak_from_this();
  return b;
}

MemBlockPtr MemBlockPool::GetBlock() {
  MemBlockPtr b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      b = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!b) b = NewFunc();
  b->tag_ = Any();
  b->write_idx_ = 0;
  b->read_idx_ = 0;
  return b;
}

void MemBlockPool::PutBack(const MemBlockPtr& b) {
  if (!b) return;
  if (b->owner_pool_.lock().get() != this) return;  // not one of ours
  b->tag_ = Any();                                  // an idle block keeps nothing alive
  const size_t size = BlockSize();
  if (b->data_.size() != size) {
    b->owner_pool_.reset();
    Bytes().swap(b->data_);
    return;
  }
  const size_t max_idle = std::max<size_t>(64, kIdleBytes / std::max<size_t>(size, 1));
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_.size() < max_idle) idle_.push_back(b);
}

size_t MemBlockPool::IdleCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return idle_.size();
}

// ---- MemBlockSyncList -------------------------------------------------------

MemBlockSyncList::MemBlockSyncList(MemBlockPoolPtr pool) : memlst_(std::move(pool)), dlist_(NewDlinklist()) {}

std::shared_ptr<MemBlockSyncList> NewMemBlockSyncListEx(MemBlockPoolPtr pool) {
  return std::make_shared<MemBlockSyncList>(std::move(pool));
}

void MemBlockSyncList::ConfigMaxSize(int64_t n) {
  max_size_.store(n > 1024 && n <= kMaxMaxSize ? n : kDefaultMaxSize, std::memory_order_relaxed);
}

std::pair<size_t, Error> MemBlockSyncList::Write(std::span<const uint8_t> b) {
  const size_t len = b.size();
  std::vector<MemBlockPtr> fresh;
  Error err;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    const int64_t max = max_size_.load(std::memory_order_relaxed);
    if (max > 0 && (len > uint64_t(max) || size_ > max - int64_t(len))) {
      return {0, Errorf("超过最大允许写入大小[%d], 写入失败!", max)};
    }
    DLinkNodePtr lastNode = dlist_->Last();
    MemBlockPtr last = lastNode ? blockOf(lastNode) : nullptr;
    const size_t inLast = last ? std::min(len, last->FreeRoom()) : 0;
    // Takes every block the rest needs before writing anything, so a write is
    // all or nothing even when the pool hands out blocks without room.
    size_t rest = len - inLast;
    while (rest > 0) {
      MemBlockPtr blk = memlst_ ? memlst_->GetBlock() : nullptr;
      const size_t room = blk ? blk->FreeRoom() : 0;
      if (room == 0) {
        if (blk) fresh.push_back(std::move(blk));
        err = Error::New("memory block size is 0, write refused");
        break;
      }
      fresh.push_back(std::move(blk));
      rest -= std::min(rest, room);
    }
    if (!err) {
      size_t off = 0;
      if (inLast > 0) off += last->Write(b.subspan(0, inLast)).first;
      for (const auto& blk : fresh) {
        off += blk->Write(b.subspan(off)).first;
        dlist_->Append(NewDlinknodeFromPool(Any(blk)));
      }
      size_ += int64_t(len);
      return {len, Error()};
    }
  }
  for (const auto& blk : fresh) blk->Release2Pool();
  return {0, err};
}

int64_t MemBlockSyncList::Size() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return size_;
}

int32_t MemBlockSyncList::Count() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return dlist_->Count();
}

std::string MemBlockSyncList::CacheInfo() {
  int32_t n;
  int64_t size;
  {
    std::shared_lock<std::shared_mutex> lk(lock_);
    n = dlist_->Count();
    size = size_;
  }
  return Sprintf("%d, %d(B)", n, size);
}

MemBlockPtr MemBlockSyncList::popLocked() {
  DLinkNodePtr n = dlist_->RemoveFirst();
  if (!n) return nullptr;
  MemBlockPtr blk = blockOf(n);
  n->Value = Any();
  n->release2Pool();
  size_ -= blk->WriteIdx();
  return blk;
}

MemBlockPtr MemBlockSyncList::PopMemBlock() {
  std::unique_lock<std::shared_mutex> lk(lock_);
  return popLocked();
}

std::optional<Bytes> MemBlockSyncList::PopCopyBuf() {
  MemBlockPtr blk;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    blk = popLocked();
  }
  if (!blk) return std::nullopt;
  auto bytes = blk->GetBytes();
  Bytes copy(bytes.begin(), bytes.end());
  blk->Release2Pool();
  return copy;
}

Bytes MemBlockSyncList::GetBytes() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  Bytes out;
  out.reserve(size_t(size_));
  for (DLinkNodePtr n = dlist_->First(); n && !n->IsSentinel(); n = n->Next()) {
    auto bytes = blockOf(n)->GetBytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

void MemBlockSyncList::Reset() {
  std::vector<MemBlockPtr> blocks;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    while (MemBlockPtr blk = popLocked()) blocks.push_back(std::move(blk));
    size_ = 0;
  }
  for (const auto& blk : blocks) blk->Release2Pool();
}

}  // namespace ephgate::utils
