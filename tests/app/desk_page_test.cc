// The desk page probe and the hand-over wait, against a small page server on loopback.
#include "app/desk_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Answers every request on 127.0.0.1 with the status that status() gives for the n-th
// request (from 0), or for 0 with nothing until the probe hangs up; counts the requests and
// the hang-ups.
class PageServer {
 public:
  explicit PageServer(std::function<int(int n)> status) : status_(std::move(status)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "page server: no port";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  // Waits until the probe has hung up on a silent answer; the limit only bounds a hang.
  bool AwaitHangUp() {
    std::unique_lock hold(mu_);
    return hung_up_cv_.wait_for(hold, std::chrono::seconds(60), [&] { return hung_up_; });
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[1024];
      // The probe's first connection closes at once; a request ends with an empty line. The
      // wait only bounds a hang.
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 60'000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.starts_with("GET /api/state HTTP/1.1\r\n")) {
        const int status = status_(requests_++);
        if (status == 0) {
          pollfd q{c, POLLIN, 0};  // the probe's limit ends the wait; 60 s bound a hang
          if (::poll(&q, 1, 60'000) == 1 && ::read(c, buf, sizeof buf) == 0) {
            std::lock_guard hold(mu_);
            hung_up_ = true;
            hung_up_cv_.notify_all();
          }
        } else {
          const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                     " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          (void)!::write(c, answer.data(), answer.size());
        }
      }
      ::close(c);
    }
  }

  std::function<int(int)> status_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable hung_up_cv_;
  bool hung_up_ = false;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port with nothing listening (it was free a moment ago).
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(DeskPage, Address) { EXPECT_EQ(app::DeskPageURL(), "http://127.0.0.1:21489/"); }

TEST(DeskPage, UpOnlyWhenTheStatePageAnswers200) {
  EXPECT_FALSE(app::PageUp(ClosedPort()));
  struct Case {
    int status;
    bool up;
  };
  for (const Case c : {Case{200, true}, Case{503, false}, Case{404, false}, Case{0, false}}) {
    SCOPED_TRACE(c.status);
    PageServer page([&](int) { return c.status; });
    const auto start = steady_clock::now();
    EXPECT_EQ(app::PageUp(page.port()), c.up);
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(page.requests(), 1);
    if (c.status == 0) {
      // A silent page: the probe waited out its 2 s limit and hung up itself.
      EXPECT_GE(took, milliseconds(2000));
      EXPECT_TRUE(page.AwaitHangUp());
    }
  }
}

TEST(DeskPage, HandOverWaitsUntilThePageIsDown) {
  // No hand-over: no probe at all.
  ::unsetenv("VIMO_AFTER");
  {
    PageServer page([](int) { return 200; });
    app::AwaitOldPage(page.port(), 120, milliseconds(10));
    EXPECT_EQ(page.requests(), 0);
  }
  // The old page answers twice, then stops answering 200.
  ::setenv("VIMO_AFTER", "1", 1);
  {
    PageServer page([](int n) { return n < 2 ? 200 : 503; });
    app::AwaitOldPage(page.port(), 120, milliseconds(10));
    EXPECT_EQ(page.requests(), 3);
    EXPECT_EQ(::getenv("VIMO_AFTER"), nullptr);  // later children do not inherit it
  }
  // Nothing on the port: one failed probe and no pause (a pause would take the hour).
  ::setenv("VIMO_AFTER", "1", 1);
  const auto start = steady_clock::now();
  app::AwaitOldPage(ClosedPort(), 120, std::chrono::hours(1));
  EXPECT_LT(steady_clock::now() - start, std::chrono::minutes(1));
  // A page that never goes: at most the given number of probes.
  ::setenv("VIMO_AFTER", "1", 1);
  {
    PageServer page([](int) { return 200; });
    app::AwaitOldPage(page.port(), 4, milliseconds(10));
    EXPECT_EQ(page.requests(), 4);
  }
}

}  // namespace
