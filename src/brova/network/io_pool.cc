#include "brova/network/io_pool.h"

#include <algorithm>

namespace brova::network {

IoPool::IoPool(unsigned threads) : work_(boost::asio::make_work_guard(io_)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoPool::~IoPool() {
  work_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    // The last reference may go away in one of our own handlers: that thread cannot join
    // itself and ends on its own once run() returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace brova::network
