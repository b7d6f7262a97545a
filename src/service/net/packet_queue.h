// The bounded queue between the UDP listener and its workers. The listener never waits: a
// datagram that finds the queue full is refused. Workers sleep only when it is empty, and
// the listener wakes one only when one sleeps, outside the lock, so that a busy pipeline
// costs no wake-up per datagram and a woken worker does not run into the listener's lock.
//
// Thread safety: any number of producers and consumers at once; mu_ guards the queue, the
// closed flag and the count of sleeping consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace service::net {

template <class T>
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : capacity_(capacity) {}
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // False (and v untouched) when full or closed.
  bool TryPush(T& v) {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(v));
      wake = sleeping_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // The next value; none once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock l(mu_);
    while (q_.empty() && !closed_) {
      ++sleeping_;
      cv_.wait(l);
      --sleeping_;
    }
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Len() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int sleeping_ = 0;     // guarded by mu_
};

}  // namespace service::net
