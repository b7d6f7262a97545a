// Traffic totals: what was sent (tx) and received (rx). Connections count bytes with one,
// the router counts bytes of ended connections and messages.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// mu_ guards both totals.
#pragma once

#include <cstdint>
#include <mutex>

namespace brova::network {

class CounterSafe {
 public:
  uint64_t Tx() const {
    std::lock_guard hold(mu_);
    return tx_;
  }
  uint64_t Rx() const {
    std::lock_guard hold(mu_);
    return rx_;
  }
  void UpdateTx(uint64_t n) {
    std::lock_guard hold(mu_);
    tx_ += n;
  }
  void UpdateRx(uint64_t n) {
    std::lock_guard hold(mu_);
    rx_ += n;
  }

 private:
  mutable std::mutex mu_;
  uint64_t tx_ = 0;  // guarded by mu_
  uint64_t rx_ = 0;  // guarded by mu_
};

}  // namespace brova::network
