#include "brova/overlay/asio_run.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace brova {
namespace {

namespace asio = boost::asio;

// The polling form ends like the sleeping one: on an answer that is ready at once, on one
// that comes only after the polls are spent, and with the operation's own error.
TEST(RunOpPolling, EndsOnEveryKindOfAnswer) {
  asio::io_context ioc;
  auto at_once = [&](auto handler) { asio::post(ioc, [handler] { handler({}); }); };
  EXPECT_FALSE(RunOpPolling(ioc, 64, at_once));

  asio::steady_timer timer(ioc);
  auto later = [&](auto handler) {
    timer.expires_after(std::chrono::milliseconds(30));
    timer.async_wait(handler);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunOpPolling(ioc, 64, later));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  auto cancelled = [&](auto handler) {
    timer.expires_after(std::chrono::hours(1));
    timer.async_wait(handler);
    asio::post(ioc, [&] { timer.cancel(); });
  };
  EXPECT_EQ(RunOpPolling(ioc, 64, cancelled), asio::error::operation_aborted);

  // No polls at all is the sleeping form.
  EXPECT_FALSE(RunOpPolling(ioc, 0, at_once));
}

}  // namespace
}  // namespace brova
