// A full server's node service for a harness: a fresh temporary home (ZORVANE_HOME and
// ZORVANE_DATA_PATH), its own key, a system-chosen UDP port, session servers on loopback,
// what else the harness sets in its options, and no rounds. Make it before any other thread runs (it sets
// the environment); a service that cannot be built is a wrong result.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "harness.h"
#include "pellan/program_setup.h"
#include "service/service.h"
#include "utils/bls.h"

namespace vimo_fuzz {

// The base for a home whose store is written by every input: in memory where the machine has
// it (the temporary folder otherwise).
inline std::filesystem::path InMemoryBase() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
  return {};
}

// The homes FullServer made, removed as the process ends: one in /dev/shm would hold memory
// for good. A harness's static that holds a service is done being made after this one, and
// so goes first.
class MadeHomes {
 public:
  static MadeHomes& Get() {
    static MadeHomes homes;
    return homes;
  }
  void Add(std::string home) { homes_.push_back(std::move(home)); }
  ~MadeHomes() {
    for (const std::string& home : homes_) {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    }
  }

 private:
  MadeHomes() = default;
  std::vector<std::string> homes_;
};

// tag names the temporary home ("vimo-fuzz-<tag>-…") under `base` (the temporary folder when
// empty); address is the identity's.
inline std::shared_ptr<service::Service> FullServer(
    std::string_view tag, std::string_view address,
    const std::function<void(service::Service::Options&)>& tune = {},
    std::filesystem::path base = {}) {
  pellan::SetUpProgram();
  if (base.empty()) base = std::filesystem::temp_directory_path();
  std::string home = (base / ("vimo-fuzz-" + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(home.data()) == nullptr) Wrong("no temporary home");
  MadeHomes::Get().Add(home);
  ::setenv("ZORVANE_HOME", home.c_str(), 1);
  const std::string state = home + "/state";
  std::filesystem::create_directories(state);
  ::setenv("ZORVANE_DATA_PATH", state.c_str(), 1);

  const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
  auto identity = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      std::make_shared<brova::Bn256G2Point>(*own.Public), brova::network::Address(std::string(address))));
  identity->SetPrivate(std::make_shared<brova::Bn256Scalar>(*own.Private));
  service::Service::Options o;
  o.identity = identity;
  o.full = true;
  o.udpPort = "0";
  o.sessionHost = "127.0.0.1";
  o.sessionAnyPort = true;
  // No round runs in a fuzz process: its phases take and reset the counters and caches that
  // a harness checks after each input, from a task of their own.
  o.rounds = false;
  if (tune) tune(o);
  auto made = service::Service::Create(std::move(o));
  if (!made) Wrong("no service", made.error().Message());
  return *made;
}

// Waits (two seconds at most) until the threads an input started on the service have
// returned, given how many ran before it: what they hold is then freed within the input, so
// the fuzzer counts as many frees as allocations and does not scan the heap for a leak after
// it, which costs more than most inputs.
inline void AwaitTasks(service::Service& s, size_t before) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (s.tasks.threads() > before && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
}

}  // namespace vimo_fuzz
