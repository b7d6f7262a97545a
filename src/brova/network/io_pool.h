// The Asio context of one host and the threads that run it. Accepting and dialling run
// their asynchronous steps here; sockets made on it keep the pool alive through a shared
// reference, since a socket must not outlive its context.
//
// The pool's threads run the context; context() may be used from any thread (Asio's
// io_context is thread-safe). The destructor stops the context and joins the threads, so it
// runs once, after the last use; it may run on one of the pool's own threads.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brova::network {

class IoPool {
 public:
  explicit IoPool(unsigned threads = 2);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace brova::network
