/*
 * Waits for signals on a private event loop with a single wait, so later signals do not run the
 * action again.
 */
#include "service/base/signal_watch.h"

#include <utility>

#include "brova/log/log.h"

namespace service {

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> action)
    : set_(io_) {
  for (int s : signals) {
    boost::system::error_code ec;
    set_.add(s, ec);
    if (ec) brova::log::Lvlf2("signal %d cannot be watched: %s", s, ec.message());
  }
  set_.async_wait([action = std::move(action)](const boost::system::error_code& ec, int s) {
    if (!ec) action(s);
  });
  // Started last: run returns at once when no wait is queued.
  thread_ = std::thread([this] { io_.run(); });
}

SignalWatch::~SignalWatch() {
  io_.stop();
  // Waits for an action under way.
  thread_.join();
}

}  // namespace service
