// Shared by the node service's tests: a temporary home and data folder on real stores, a
// server identity with the node's key, a recorder of the calls a test implementation of an
// interface receives, and a service built in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "blockchain/handle/registries.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/clock.h"
#include "brova/network/address.h"
#include "brova/network/protobuf.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/client_request.h"
#include "pellan/program_setup.h"
#include "service/core/registries.h"
#include "service/service.h"
#include "testing/node_identity.h"
#include "utils/bls.h"

namespace servicetest {

using blockchain::handletest::LogLines;

// A fresh home (ZORVANE_HOME) with its data folder (ZORVANE_DATA_PATH) while it lives; the
// chain's process state is forgotten before and after, as a new process would find it.
class Home {
 public:
  Home() {
    pellan::SetUpProgram();
    blockchain::handletest::ForgetProcessState();
    state_ = home_.path() + "/state";
    std::filesystem::create_directories(state_);
    ::setenv("ZORVANE_DATA_PATH", state_.c_str(), 1);
  }
  ~Home() { ::unsetenv("ZORVANE_DATA_PATH"); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::string& path() const { return home_.path(); }
  // The node service's data directory.
  const std::string& state() const { return state_; }
  // Forgets the chain's open stores and flags, as a restart would; the files stay.
  static void Restart() { blockchain::handletest::ForgetProcessState(); }

 private:
  blockchain::handletest::TempHome home_;
  std::string state_;
};

// A server identity holding a fresh BN256 key pair as its "MorvekService" key (unless
// `withServiceKey` is false) and another as its own.
struct Keys {
  brova::Bn256KeyPair server = utils::NewBlsKeyPair();
  brova::Bn256KeyPair service = utils::NewBlsKeyPair();
  std::shared_ptr<brova::network::ServerIdentity> identity;

  explicit Keys(bool withServiceKey = true) {
    identity = testutil::OwnIdentity(server);
    if (withServiceKey) {
      identity->ServiceIdentities.push_back(brova::network::NewServiceIdentity(
          "MorvekService", *brova::Bn256(), std::make_shared<brova::Bn256G2Point>(*service.Public),
          std::make_shared<brova::Bn256Scalar>(*service.Private)));
    }
  }
};

// The calls a test's implementations of the service's interfaces received, in order, with the
// thread each came on.
class Recorder {
 public:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(what), std::this_thread::get_id()});
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.what);
    return out;
  }
  // The calls made on thread `on`, in order.
  std::vector<std::string> On(std::thread::id on) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.thread == on) out.push_back(c.what);
    }
    return out;
  }
  size_t Count(std::string_view what) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.what == what;
    return n;
  }
  // Waits up to 10 s until `what` was noted n times.
  bool Await(std::string_view what, size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const auto& c : calls_) k += c.what == what;
      return k >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
 private:
  struct Call {
    std::string what;
    std::thread::id thread;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;  // guarded by mu_
};

// The options of a service built on its own (no framework server) with these keys: the UDP
// port and the session servers' ports the system chooses, the session servers on 127.0.0.1
// (full servers of several tests at once cannot all hold 17939, 28633 and 21488).
inline service::Service::Options Options(const Keys& keys, bool full,
                                         const brova::Clock* clock = nullptr) {
  service::Service::Options o;
  o.identity = keys.identity;
  o.full = full;
  if (clock != nullptr) o.clock = clock;
  o.udpPort = "0";
  o.sessionHost = "127.0.0.1";
  o.sessionAnyPort = true;
  // No regional-list fetch leaves the machine: tests that fetch give their own sources.
  o.cnSources =
      blockchain::RegionalSources{.md5 = "", .lists = {}, .systemStore = false, .extraCAs = ""};
  return o;
}

// The service of these options; null (and a failed test) when it cannot be built.
inline std::shared_ptr<service::Service> Build(service::Service::Options o) {
  auto s = service::Service::Create(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// A service with these keys and the interfaces' default objects.
inline std::shared_ptr<service::Service> Build(const Keys& keys, bool full,
                                               const brova::Clock* clock = nullptr) {
  return Build(Options(keys, full, clock));
}

// The same without rounds of its own: for tests that drive the round's work themselves.
inline std::shared_ptr<service::Service> BuildQuiet(const Keys& keys, bool full,
                                                    const brova::Clock* clock = nullptr) {
  service::Service::Options o = Options(keys, full, clock);
  o.rounds = false;
  return Build(std::move(o));
}

// A client request as the client API hands it to the service, from `remote`, and its reply
// decoded; the service's error as it stands.
template <class Reply, class Request>
brova::Result<Reply> Ask(service::Service& s, const Request& request,
                         std::string remote = "127.0.0.1:40000") {
  brova::ClientRequest from;
  from.RemoteAddr = std::move(remote);
  auto body = brova::network::EncodeBody(request);
  if (!body) return brova::Fail(body.error());
  auto got = s.ProcessClientRequest(from, brova::ServiceProcessor::PathOf<Request>(), *body);
  if (!got) return brova::Fail(got.error());
  return brova::network::DecodeBody<Reply>(got->reply);
}

// Waits (in real time, at most 10 s) until no marked wait of the test clock is due: every
// job whose time came has run and the next timer waits.
inline void Settle(const brova::TestClock& clock) {
  const auto idle = [&] {
    const auto next = clock.NextDeadline();
    return !next || *next > clock.Mono();
  };
  const auto idleAfter = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return idle();
  };
  // A task between two waits marks none, so idle must hold over a span that a busy machine's
  // scheduler does not stretch past: a quick look, then a longer one.
  for (int i = 0; i < 10'000; ++i) {
    if (idle() && idleAfter(3) && idleAfter(20)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the clock's waits never settled";
}

// Moves the test clock forward by d, deadline by deadline, letting each task run.
inline void RunFor(brova::TestClock& clock, brova::Duration d) {
  const brova::MonoTime end = clock.Mono() + d;
  Settle(clock);
  for (auto next = clock.NextDeadline(); next && *next <= end; next = clock.NextDeadline()) {
    clock.Step();
    Settle(clock);
  }
  clock.Advance(end - clock.Mono());
  Settle(clock);
}

// The next block on the tip: passive, linked to it.
inline blockchain::BlockPtr NextBlock(service::Service& s) {
  return blockchain::handletest::Passive(*s.Latest());
}

}  // namespace servicetest
