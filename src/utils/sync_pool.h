#pragma once
// A pool of reusable objects.
//
// Get hands out an idle object, or a new one from the make function when the
// pool is empty; Put gives an object back for reuse. The pool keeps at most
// `max_idle` idle objects and drops the rest, so callers must not rely on
// getting back what they put. Safe for concurrent callers.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ephgate::utils {

template <class T>
class SyncPool {
 public:
  using MakeFunc = std::function<std::unique_ptr<T>()>;

  explicit SyncPool(MakeFunc make, size_t max_idle = 1024) : make_(std::move(make)), max_idle_(max_idle) {}
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;

  // An idle object, or a new one (null when there is no make function).
  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return make_ ? make_() : nullptr;
  }

  // Gives p back; a null p is ignored, and p is dropped when the pool is full.
  void Put(std::unique_ptr<T> p) {
    if (!p) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(std::move(p));
        return;
      }
    }
    p.reset();  // dropped outside the lock
  }

  // Number of idle objects held now.
  size_t IdleCount() const {
    std::lock_guard<std::mutex> lk(mu_);
    return idle_.size();
  }

 private:
  MakeFunc make_;
  size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// A shared pool whose make function creates an object when the pool is empty.
template <class T>
std::shared_ptr<SyncPool<T>> NewSyncPool(typename SyncPool<T>::MakeFunc make, size_t max_idle = 1024) {
  return std::make_shared<SyncPool<T>>(std::move(make), max_idle);
}

}  // namespace ephgate::utils
