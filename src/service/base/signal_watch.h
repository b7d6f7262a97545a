// SignalWatch: runs an action the first time the process gets one of the given signals
// (SIGTERM, SIGINT), on a thread of its own, so that the action may stop tasks and wait for
// them. The watch stops listening when it is destroyed.
//
// Thread safety: construct and destroy from one task; the action runs on the watch's thread
// and must not destroy the watch.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace service {

class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void(int signal)> action);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set set_;
  std::thread thread_;
};

}  // namespace service
