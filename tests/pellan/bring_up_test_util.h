// What the bring-up tests share: a home with the node's data folders, a stand-in web UI that
// hands the test the key store it is started with, the listening check with ss, and the
// vimo program run as a child whose end can be timed.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brova/network/sync.h"
#include "brova/overlay/server_test_util.h"
#include "keys_test_util.h"
#include "pellan/bring_up.h"
#include "pellan/touch_keys.h"
#include "pellan/web_ui.h"
#include "service/core/registries.h"
#include "service/service_test_util.h"

namespace bringup {

const std::string kVimo = VIMO_BINARY_DIR "/vimo";

// A home (ZORVANE_HOME), its node data folder and the framework's service folder; the
// settings bring-up writes are put back afterwards.
class NodeHome {
 public:
  NodeHome() {
    service_ = home_.path() + "/pellan";
    ::setenv("PELLAN_SERVICE_PATH", service_.c_str(), 1);
  }
  ~NodeHome() {
    ::unsetenv("PELLAN_SERVICE_PATH");
    ::unsetenv("ZORVANE_TOUCH");
    keytest::ForgetPersonaEnv();
    service::Full.store(false);
    service::OwnDomain.Store("");
    pellan::TouchServer.store(false);
  }
  NodeHome(const NodeHome&) = delete;
  NodeHome& operator=(const NodeHome&) = delete;

  const std::string& path() const { return home_.path(); }
  // The variables that point a vimo child at this home, and its regional list at a port of
  // this machine where nothing listens.
  std::string Env() const {
    return "ZORVANE_HOME=" + path() + " ZORVANE_DATA_PATH=" + home_.state() +
           " PELLAN_SERVICE_PATH=" + service_ + " ZORVANE_REGIONAL_HOST=https://127.0.0.1:9";
  }

 private:
  servicetest::Home home_;
  std::string service_;
};

// A key configuration at 127.0.0.1 on a free pair of ports (the node's and the client
// API's after it).
inline brova::app::KestrumConfig LocalConf() {
  brova::app::KestrumConfig c = keytest::NewConf();
  c.Address = brova::network::Address("tcp://127.0.0.1:" + std::to_string(srvtest::PortPair()));
  return c;
}
inline int PortOf(const brova::app::KestrumConfig& c) { return std::stoi(c.Address.Port()); }

// Whether a TCP listener (of `pid`, when given) is on the port, as ss shows it.
inline bool Listens(int port, std::optional<pid_t> pid = std::nullopt) {
  const std::string out =
      testutil::RunCommand("ss -ltnpH 'sport = :" + std::to_string(port) + "' 2>/dev/null").out;
  if (pid) return out.find("pid=" + std::to_string(*pid) + ",") != std::string::npos;
  return !out.empty();
}

// Polls `cond` every 20 ms; false after `timeout`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A stand-in for the web UI: each start hands the test its port and key store and then
// serves until the test is over (or fails at once with `fail`). Shared with the detached
// tasks that run it, so it outlives the test that made it.
class FakeUI : public std::enable_shared_from_this<FakeUI> {
 public:
  struct Start {
    int port = 0;
    std::shared_ptr<pellan::TouchKeys> keys;
  };

  static std::shared_ptr<FakeUI> Make(brova::Error fail = {}) {
    auto ui = std::make_shared<FakeUI>();
    ui->fail_ = std::move(fail);
    return ui;
  }
  ~FakeUI() = default;

  // Hooks for bring-up; the port as `touch_port` gives it.
  pellan::WebUI Hooks(std::function<int()> touch_port) {
    pellan::WebUI w;
    w.touch_port = std::move(touch_port);
    w.touch = [self = shared_from_this()](int port, std::shared_ptr<pellan::TouchKeys> keys) {
      {
        std::lock_guard lock(self->mu_);
        self->starts_.push_back({port, std::move(keys)});
      }
      self->changed_.notify_all();
      if (self->fail_) return self->fail_;
      self->over_.Wait();
      return brova::Error::New("the test is over");
    };
    return w;
  }

  // The n-th start (from 1), waiting up to 20 s for it; none after that.
  std::optional<Start> Await(size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return starts_.size() >= n; })) {
      return std::nullopt;
    }
    return starts_[n - 1];
  }
  size_t Starts() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  // Ends every start's serving.
  void Over() { over_.Set(); }

 private:
  brova::Error fail_;
  brova::network::Event over_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Start> starts_;  // guarded by mu_
};

// RunServer on a task of its own; the test stops the node with SIGTERM, as a user would.
class InProcessNode {
 public:
  InProcessNode(bool full, std::string dn, pellan::BringUp hooks)
      : task_([this, full, dn = std::move(dn), hooks = std::move(hooks)] {
          brova::Error err = pellan::RunServer(full, dn, hooks);
          std::lock_guard lock(mu_);
          result_ = std::move(err);
          done_.Set();
        }) {}
  ~InProcessNode() {
    if (task_.joinable()) task_.join();
  }
  InProcessNode(const InProcessNode&) = delete;
  InProcessNode& operator=(const InProcessNode&) = delete;

  // SIGTERM to this process (the node's signal watch takes it), then the run's end within
  // a second; the run's error, or "did not end" after that.
  brova::Error Terminate() {
    ::kill(::getpid(), SIGTERM);
    if (!done_.WaitFor(std::chrono::seconds(1))) return brova::Error::New("did not end");
    task_.join();
    std::lock_guard lock(mu_);
    return result_;
  }
  bool Done() const { return done_.IsSet(); }

 private:
  std::mutex mu_;
  brova::Error result_;  // guarded by mu_
  brova::network::Event done_;
  std::thread task_;
};

// The vimo program run by the shell with `command`; its output (both streams) goes to a
// file. Killed when the test leaves it running.
class VimoChild {
 public:
  VimoChild(const std::string& command, const std::string& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string cmd = "exec " + command + " >" + log + " 2>&1 </dev/null";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~VimoChild() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  VimoChild(const VimoChild&) = delete;
  VimoChild& operator=(const VimoChild&) = delete;

  pid_t pid() const { return pid_; }
  std::string Log() const { return keytest::Read(log_); }

  // The exit status once it ended within `timeout` (-2 for a signal's end); none otherwise.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace bringup
