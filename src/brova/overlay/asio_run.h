// Runs one asynchronous Asio operation to its end on an I/O context that only the calling
// task runs: the form that lets blocking code use Beast's time-outs. Include from .cc
// files only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace brova {

// `start(handler)` begins the operation; returns its error.
template <class Start>
boost::system::error_code RunOp(boost::asio::io_context& ioc, Start&& start) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one();
  }
  return result;
}

// RunOp for an answer that usually comes within microseconds (a reply on a kept
// connection): the context is polled up to `polls` times before the task sleeps, so such an
// answer is taken without the cost of a sleep and a wake-up.
template <class Start>
boost::system::error_code RunOpPolling(boost::asio::io_context& ioc, int polls, Start&& start) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // The handler sets `done` from inside poll_one or run_one.
  int polled = 0;
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    if (polled < polls) {
      ioc.poll_one();
      ++polled;
    } else {
      ioc.run_one();
    }
  }
  return result;
}

}  // namespace brova
