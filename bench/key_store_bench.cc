// The key store's unlock at the real Argon2id cost: a device with one persona, and one with
// five whose passphrases differ, where the passphrase typed opens only the last. Argon2id
// runs per unlock are a counter: one per candidate folder tried, plus one for the chosen
// persona's SSH keys.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/identity.h"
#include "brova/app/config.h"
#include "brova/base/bn256_suite.h"
#include "brova/overlay/service_registry.h"
#include "pellan/enc_key_file.h"
#include "pellan/key_store.h"
#include "pellan/ssh_creds.h"
#include "utils/process_env.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;

constexpr const char* kPass = "correct horse battery";

app::KestrumConfig NewConf() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto none = [](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
      return nullptr;
    };
    (void)brova::RegisterNewServiceWithSuite("MorvekService", brova::Bn256(), none);
  });
  app::KestrumConfig c;
  c.Suite = "Ed25519";
  c.Address = brova::network::Address("tcp://0.0.0.0:40123");
  c.Services = app::GenerateServiceKeyPairs();
  return c;
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A device root with `n` personas: the root and n-1 folders; only the last one opens with
// kPass, and it keeps one SSH key.
class Device {
 public:
  explicit Device(int n) {
    std::string tmpl = (fs::temp_directory_path() / "vimo-bench-store-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (int i = 0; i < n; ++i) {
      const std::string dir = i == 0 ? root_ : root_ + "/persona/abcd_000" + std::to_string(i);
      const app::KestrumConfig c = NewConf();
      const bool last = i == n - 1;
      std::vector<pellan::SshPlain> keys;
      if (last) keys.push_back(pellan::NewSSHKey(api::DIDOf(c.Services), "ed25519").value());
      const std::string pass = last ? kPass : "another passphrase " + std::to_string(i);
      Write(dir + "/key/enc_private.toml", pellan::SealConfSSH(c, pass, keys).value());
      Write(dir + "/key/public.toml", api::PublicText(c).value());
    }
  }
  ~Device() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void BM_KeyStoreUnlock(benchmark::State& state) {
  static std::map<int, std::unique_ptr<Device>> devices;
  const int n = static_cast<int>(state.range(0));
  auto& device = devices[n];
  if (!device) device = std::make_unique<Device>(n);
  const uint64_t runs = pellan::Argon2idRuns();
  for (auto _ : state) {
    pellan::KeyStore store(device->root(), device->root(), false, {});
    if (brova::Error err = store.Unlock(kPass)) state.SkipWithError(err.Message().c_str());
  }
  state.counters["argon2id_runs"] = benchmark::Counter(
      static_cast<double>(pellan::Argon2idRuns() - runs), benchmark::Counter::kAvgIterations);
  for (auto name : {utils::kRootVar, utils::kHomeVar, utils::kDataPathVar}) utils::Env().Forget(name);
}
BENCHMARK(BM_KeyStoreUnlock)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
