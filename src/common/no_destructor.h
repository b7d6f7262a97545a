// A process-wide object that is never destroyed, so that tasks still running while the
// process exits never meet a destroyed registry.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace common {

template <class T>
class NoDestructor {
 public:
  template <class... A>
  explicit NoDestructor(A&&... a) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<A>(a)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return get(); }
  T& operator*() { return *get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace common
