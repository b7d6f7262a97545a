// A queue between tasks with room for a fixed number of values, that can be closed: the
// form streaming handlers use to hand replies to the web server and to be told to stop.
//
// Closing is idempotent and wakes every waiter; a closed channel accepts nothing more, and
// its receivers drain what is still queued before they see the end.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// any number of senders and receivers at once; mu_ guards the queue and the closed flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brova {

template <class T>
class Channel {
 public:
  using value_type = T;

  // A capacity of 0 holds one value (a sender does not wait for the receiver to take it).
  explicit Channel(size_t capacity = 0)
      : requested_(capacity), capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full; false when it is (or becomes) closed.
  bool Send(T value) {
    std::unique_lock hold(mu_);
    not_full_.wait(hold, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Like Send, but waits at most `d`; on false (full or closed) `value` is left as it was.
  template <class Rep, class Period>
  bool SendFor(T& value, std::chrono::duration<Rep, Period> d) {
    std::unique_lock hold(mu_);
    if (!not_full_.wait_for(hold, d, [&] { return closed_ || queue_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value; nothing once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock hold(mu_);
    not_empty_.wait(hold, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // Like Receive, but waits at most `d`: nothing when no value came in time either.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock hold(mu_);
    if (!not_empty_.wait_for(hold, d, [&] { return closed_ || !queue_.empty(); })) {
      return std::nullopt;
    }
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // True when this call closed the channel.
  bool Close() {
    std::lock_guard hold(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard hold(mu_);
    return closed_;
  }

  // The values queued now.
  size_t Len() const {
    std::lock_guard hold(mu_);
    return queue_.size();
  }
  // The capacity asked for at construction (0: none).
  size_t Cap() const { return requested_; }

 private:
  const size_t requested_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace brova
