#pragma once
// Pooled byte blocks of one fixed size, and a locked FIFO of such blocks with
// a byte limit: the send queue of every TCP server connection.
//
// A server owns one MemBlockPool shared by its connections; each connection
// has a MemBlockSyncList drawing blocks from it. Writers append with Write
// (all or nothing against the limit); the sender takes blocks with
// PopMemBlock and writes each block's GetBytes to the socket.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "utils/dlinklist.h"

namespace ephgate::utils {

class MemBlockPool;

// One block. It has no lock: it belongs to one holder at a time. An Object, so
// that a queue node can hold it.
class MemBlock : public Object {
 public:
  MemBlock() = default;
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;

  // The written part of the buffer (not copied).
  std::span<const uint8_t> GetBytes() const;
  // Copies as many bytes as fit into the free room; the error is always nil.
  std::pair<size_t, Error> Write(std::span<const uint8_t> b);
  std::pair<size_t, Error> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Gives the block back to its pool (tag cleared); a detached block stays as
  // it is.
  void Release2Pool();
  // Clears the tag in every case, then gives the block back as Release2Pool.
  void ReleaseAuto();

  uint16_t WriteIdx() const { return write_idx_; }
  uint16_t ReadIdx() const { return read_idx_; }
  // Bytes that still fit.
  size_t FreeRoom() const;
  // The buffer itself; its length is the size the block was made with.
  Bytes& Data() { return data_; }
  const Bytes& Data() const { return data_; }
  // Free for the user; cleared when taken from a pool and when released.
  Any& Tag() { return tag_; }
  // The pool the block returns to; null for a detached block.
  std::shared_ptr<MemBlockPool> OwnerPool() const { return owner_pool_.lock(); }

 private:
  friend class MemBlockPool;

  uint16_t write_idx_ = 0;
  uint16_t read_idx_ = 0;
  Bytes data_;
  Any tag_;
  std::weak_ptr<MemBlockPool> owner_pool_;
};
using MemBlockPtr = std::shared_ptr<MemBlock>;

// Blocks of one size. Safe for concurrent use.
class MemBlockPool : public std::enable_shared_from_this<MemBlockPool> {
 public:
  explicit MemBlockPool(uint16_t block_size) : block_size_(block_size) {}
  MemBlockPool(const MemBlockPool&) = delete;
  MemBlockPool& operator=(const MemBlockPool&) = delete;

  // A new block: zero-filled buffer of the block size, owned by this pool.
  MemBlockPtr NewFunc();
  // A reused or new block, tag cleared and indexes 0 (old bytes of a reused
  // buffer stay; only the written part counts).
  MemBlockPtr GetBlock();
  // Takes a block back when its buffer still has the block size; otherwise the
  // block is detached (no pool, empty buffer) and never comes back.
  void PutBack(const MemBlockPtr& b);
  // Sets the size of blocks made from now on; blocks of the old size are
  // detached when given back.
  void ConfigMemBlockSize(uint16_t n) { block_size_.store(n, std::memory_order_relaxed); }
  uint16_t BlockSize() const { return block_size_.load(std::memory_order_relaxed); }
  // Number of idle blocks held now.
  size_t IdleCount();

 private:
  std::atomic<uint16_t> block_size_;
  std::mutex mu_;
  std::vector<MemBlockPtr> idle_;  // guarded by mu_
};
using MemBlockPoolPtr = std::shared_ptr<MemBlockPool>;

MemBlockPoolPtr NewMemBlockPool(uint16_t block_size);

// A locked FIFO of blocks with a byte limit, for any number of writers and
// one sender.
class MemBlockSyncList {
 public:
  explicit MemBlockSyncList(MemBlockPoolPtr pool);
  MemBlockSyncList(const MemBlockSyncList&) = delete;
  MemBlockSyncList& operator=(const MemBlockSyncList&) = delete;

  // The byte limit becomes n when 1024 < n <= 10 MiB, else 10240.
  void ConfigMaxSize(int64_t n);
  int64_t MaxSize() const { return max_size_.load(std::memory_order_relaxed); }
  // Appends all bytes or none: refused with an error when they would pass the
  // limit (or when the pool makes blocks of size 0). Every queued block but
  // the newest is full.
  std::pair<size_t, Error> Write(std::span<const uint8_t> b);
  std::pair<size_t, Error> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Bytes held.
  int64_t Size();
  int32_t Count();
  // "blocks, bytes(B)".
  std::string CacheInfo();
  // Removes the oldest block and hands it over; null when empty.
  MemBlockPtr PopMemBlock();
  // Removes the oldest block, returns a copy of its bytes and gives the block
  // back; nothing when empty.
  std::optional<Bytes> PopCopyBuf();
  // The bytes of every queued block, oldest first, joined; nothing removed.
  Bytes GetBytes();
  // Removes every block and gives each back to its pool.
  void Reset();

 private:
  MemBlockPtr popLocked();

  std::shared_mutex lock_;
  int64_t size_ = 0;  // guarded by lock_
  std::atomic<int64_t> max_size_{0};
  MemBlockPoolPtr memlst_;
  std::shared_ptr<DLinklist> dlist_;  // guarded by lock_
};

std::shared_ptr<MemBlockSyncList> NewMemBlockSyncListEx(MemBlockPoolPtr pool);

}  // namespace ephgate::utils
