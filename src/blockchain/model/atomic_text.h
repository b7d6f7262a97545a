// AtomicText: a text that several tasks read and one or more write, such as the DID of the
// peer the sync code follows.
//
// Thread safety: safe for concurrent use from multiple threads without external
// synchronization; its mutex guards the text, and every read is a copy taken under it.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace blockchain {

class AtomicText {
 public:
  constexpr AtomicText() = default;
  AtomicText(const AtomicText&) = delete;
  AtomicText& operator=(const AtomicText&) = delete;

  std::string Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void Store(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace blockchain
