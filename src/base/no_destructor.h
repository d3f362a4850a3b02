#pragma once
// NoDestructor<T>: a T built in place whose destructor never runs.
//
// For process-wide objects (sentinel errors, registries, pools) that tasks may
// still use while the process exits: a static one would be destroyed by the
// exit handlers under a running task. The storage is the object's own, so
// nothing is allocated and nothing shows as leaked.
#include <new>
#include <utility>

namespace ephgate {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace ephgate
