// Owners of timers, posted tasks and threads against their own end: each owner is made on the
// real pool, given work that comes due around now, and destroyed at once, a few hundred
// times over. A callback that outlives its owner reads freed memory here, which crashes the
// process or, under AddressSanitizer, is reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/clock.h"
#include "brova/network/address.h"
#include "service/base/lifeline.h"
#include "service/base/local_timer.h"
#include "service/base/round_timers.h"
#include "service/base/routine.h"
#include "service/base/task_group.h"
#include "service/net/chunking.h"
#include "service/net/envelope.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/net/udp_manager.h"
#include "service/relay/pace_queue.h"
#include "service/peers/sessions.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kCycles = 300;

// What every owner's callbacks touch: kept in the owner, declared before the part that runs
// the callbacks, so that it is still there while that part waits for them.
struct Tally {
  // Read first by every callback: a callback into a freed owner is reported here, before it
  // locks a mutex whose memory has been reused.
  int alive = 1;
  std::mutex mu;
  std::vector<int> hits;  // guarded by mu

  void Hit(int i) {
    if (alive != 1) std::abort();
    std::lock_guard lock(mu);
    hits.push_back(i);
  }
};

// The pool and clock every owner is made with, shared by all cycles of a case.
struct Env {
  service::TaskGroup tasks{4};
  const brova::Clock& clock = brova::SystemClock();
  std::shared_ptr<const utils::BlsSign> key = sesstest::Key(1);
};

// A period within a millisecond or two of now, spread over the cycle's timers.
brova::Duration Soon(int i) { return microseconds(i % 7 * 250); }

void PaceQueueCycle(Env& env, int cycle) {
  struct Owner {
    Tally tally;
    service::PaceQueue q;
    explicit Owner(Env& env)
        : q(env.tasks.executor(), env.clock,
            [this](const std::string&, brova::ByteView raw, const service::UDPMessage&) {
              tally.Hit(static_cast<int>(raw.size()));
            },
            [](std::string_view) { return true; }) {}
  };
  auto owner = std::make_unique<Owner>(env);
  const brova::Bytes raw = service::net::makeEnvelope("SIGNED", R"({"k":1})", 50);
  const service::UDPMessage m = *service::net::decodeEnvelope(raw);
  // Every key's first send is due at once, a second one waits for its gap.
  for (int i = 0; i < 64; ++i) {
    const service::PaceKey key{i % 2 == 0, "SIGNED", "d" + std::to_string(i), 50};
    owner->q.put(key, i, raw, m);
    if (i % 8 == 0) owner->q.put(key, i + 1, raw, m);
  }
  if (cycle % 3 == 0) owner->q.retire(51);
}

void RoundTimersCycle(Env& env, int cycle) {
  struct Owner {
    Tally tally;
    service::RoundTimers timers;
    explicit Owner(Env& env) : timers(env.tasks.executor(), env.clock) {}
  };
  auto owner = std::make_unique<Owner>(env);
  Owner* o = owner.get();
  for (int step = service::kStepTime1; step <= service::kStepLeap; ++step) {
    service::LocalTimer& t = *o->timers.ForStep(step);
    t.Start(Soon(step + cycle));
    t.AwaitExpiry([o, step] { o->tally.Hit(step); });
  }
  for (int i = 0; i < 16; ++i) o->timers.After(Soon(i), [o, i] { o->tally.Hit(100 + i); });
}

void LocalTimersCycle(Env& env, int cycle) {
  struct Owner {
    Tally tally;
    std::vector<std::unique_ptr<service::LocalTimer>> timers;
  };
  auto owner = std::make_unique<Owner>();
  Owner* o = owner.get();
  for (int i = 0; i < 16; ++i) {
    auto& t = *o->timers.emplace_back(
        std::make_unique<service::LocalTimer>(env.tasks.executor(), env.clock));
    t.Start(Soon(i + cycle));
    t.AwaitExpiry([o, i] { o->tally.Hit(i); });
    // A restart leaves the first wait without work, the second one due.
    if (i % 4 == 0) {
      t.Reset(Soon(i));
      t.AwaitExpiry([o, i] { o->tally.Hit(-i); });
    }
  }
}

// A node ID whose routine offset is below a millisecond, found once.
const std::string& SoonRoutineID() {
  static const std::string id = [] {
    for (int i = 0;; ++i) {
      std::string candidate = "lifetime-" + std::to_string(i);
      if (service::routineDelay(candidate) < milliseconds(1)) return candidate;
    }
  }();
  return id;
}

void RoutinesCycle(Env& env, int) {
  struct Owner {
    Tally tally;
    std::vector<std::unique_ptr<service::Routine>> routines;
  };
  auto owner = std::make_unique<Owner>();
  Owner* o = owner.get();
  for (int i = 0; i < 16; ++i) {
    auto& r = *o->routines.emplace_back(std::make_unique<service::Routine>(
        env.tasks.executor(), env.clock, [o, i] { o->tally.Hit(i); }));
    r.scheduleRoutine(SoonRoutineID());
  }
}

void UDPManagerCycle(Env& env, int cycle) {
  struct Owner {
    Tally tally;
    std::unique_ptr<service::net::UDPManager> udp;
  };
  auto owner = std::make_unique<Owner>();
  Owner* o = owner.get();
  service::net::UDPOptions options;
  options.clock = &env.clock;
  options.noteUDPIn = [o](brova::ByteView m, bool) { o->tally.Hit(static_cast<int>(m.size())); };
  auto made = service::net::UDPManager::NewUDPManager(
      [o](brova::ByteView m, const service::net::Endpoint&) {
        o->tally.Hit(static_cast<int>(m.size()));
      },
      "0", std::move(options));
  ASSERT_TRUE(made) << made.error().Message();
  o->udp = std::move(*made);
  const std::string self = "127.0.0.1:" + std::to_string(o->udp->localEndpoint().port());
  // Whole datagrams for the workers, and a chunked message whose parts the sweeper holds.
  const brova::Bytes small(64, static_cast<uint8_t>(cycle));
  const brova::Bytes large(service::net::kChunkPayload * 3 + 1, 7);
  for (int i = 0; i < 8; ++i) (void)o->udp->SendDirect(self, small);
  (void)o->udp->SendDirect(self, large);
}

// A raw connection to a session server that sends `bytes` and stays open.
int Connect(const std::string& address, std::string_view bytes) {
  auto hp = brova::network::SplitHostPort(address);
  if (!hp) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

void SessionServersCycle(Env& env, int cycle) {
  struct Owner {
    Tally tally;
    service::SessionServers servers;
  };
  auto owner = std::make_unique<Owner>();
  Owner* o = owner.get();
  service::net::SessionServer::Options options = sesstest::ServerOptions(env.key);
  options.onHTTP = [o](boost::asio::ip::tcp::socket) { o->tally.Hit(1); };
  auto server = service::net::SessionServer::Listen(
      "127.0.0.1:0", std::move(options), [o](const service::SessionPtr& sess) {
        o->tally.Hit(2);
        while (sess->Recv(milliseconds(200))) o->tally.Hit(3);
      });
  ASSERT_TRUE(server) << server.error().Message();
  const std::string address = (*server)->address();
  o->servers.Add(std::move(*server));
  // Connections in each state a server's task can be in: silent, half a handshake frame,
  // handed to the HTTP owner, and (now and then) a whole session.
  std::vector<int> fds;
  for (std::string_view bytes : {std::string_view(), std::string_view("\0\0\0@abc", 7),
                                 std::string_view("GET / HTTP/1.0\r\n\r\n")}) {
    fds.push_back(Connect(address, bytes));
  }
  service::SessionPtr dialled;
  if (cycle % 30 == 0) {
    auto d = service::net::Dial(env.key->DID(), address, milliseconds(2000), "",
                                sesstest::KeysOf(env.key));
    ASSERT_TRUE(d) << d.error().Message();
    dialled = *d;
  }
  owner.reset();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// The line itself: Close waits for an entry of another thread and refuses later ones, and
// an owner closed from its own callback does not wait for that callback.
TEST(Lifeline, CloseWaitsForEntriesOfOtherThreadsOnly) {
  auto line = std::make_shared<service::Lifeline>();
  std::atomic<bool> entered{false}, left{false};
  std::thread callback([&] {
    service::Lifeline::Entry in = line->Enter();
    EXPECT_TRUE(in);
    entered = true;
    std::this_thread::sleep_for(milliseconds(100));
    left = true;
  });
  while (!entered) std::this_thread::yield();
  line->Close();
  EXPECT_TRUE(left) << "Close returned while the callback was still inside";
  callback.join();
  EXPECT_FALSE(line->Enter());
  EXPECT_TRUE(line->Closed());

  auto own = std::make_shared<service::Lifeline>();
  std::thread closer([&] {
    service::Lifeline::Entry in = own->Enter();
    own->Close();
    EXPECT_FALSE(own->Enter());
  });
  closer.join();
  own->Close();  // a second Close finds nobody inside
}

struct Case {
  const char* name;
  void (*cycle)(Env&, int);
};

class Lifetimes : public testing::TestWithParam<Case> {};

TEST_P(Lifetimes, DestroyedWhileItsWorkComesDue) {
  Env env;
  for (int i = 0; i < kCycles; ++i) {
    GetParam().cycle(env, i);
    if (HasFatalFailure()) return;
  }
  env.tasks.Stop();
}

INSTANTIATE_TEST_SUITE_P(Owners, Lifetimes,
                         testing::Values(Case{"PaceQueue", PaceQueueCycle},
                                         Case{"RoundTimers", RoundTimersCycle},
                                         Case{"LocalTimers", LocalTimersCycle},
                                         Case{"Routines", RoutinesCycle},
                                         Case{"UDPManager", UDPManagerCycle},
                                         Case{"SessionServers", SessionServersCycle}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
