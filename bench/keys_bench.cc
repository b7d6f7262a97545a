// The key files: the identity point of a DID, reading a one-entry group file, splitting a
// pasted text of 2000 lines that holds no matching pair (every cut tried), and sealing and
// opening a key file at the real Argon2id cost (counted in Argon2id runs per iteration).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "api/identity.h"
#include "brova/app/config.h"
#include "brova/base/bn256_suite.h"
#include "brova/overlay/service_registry.h"
#include "pellan/enc_key_file.h"
#include "pellan/key_check.h"

namespace {

namespace app = brova::app;

constexpr const char* kPass = "correct horse battery";

// The node service's name with its suite, so that key generation makes a DID; a service of
// that name registered elsewhere in this binary serves as well.
const app::KestrumConfig& Conf(int which = 0) {
  static std::once_flag once;
  std::call_once(once, [] {
    auto none = [](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
      return nullptr;
    };
    (void)brova::RegisterNewServiceWithSuite("MorvekService", brova::Bn256(), none);
  });
  static const app::KestrumConfig confs[2] = {[] {
                                                app::KestrumConfig c;
                                                c.Suite = "Ed25519";
                                                c.Address = brova::network::Address("tcp://0.0.0.0:40123");
                                                c.Services = app::GenerateServiceKeyPairs();
                                                return c;
                                              }(),
                                              [] {
                                                app::KestrumConfig c;
                                                c.Suite = "Ed25519";
                                                c.Address = brova::network::Address("tcp://0.0.0.0:40124");
                                                c.Services = app::GenerateServiceKeyPairs();
                                                return c;
                                              }()};
  return confs[which];
}

void BM_IdentityPoint(benchmark::State& state) {
  const std::string did = api::DIDOf(Conf().Services);
  for (auto _ : state) benchmark::DoNotOptimize(api::IdentityPoint(did));
}
BENCHMARK(BM_IdentityPoint);

// The derivation alone, without the framework's decoding of the point (its subgroup check).
void BM_IdentityEncoding(benchmark::State& state) {
  const std::string did = api::DIDOf(Conf().Services);
  for (auto _ : state) benchmark::DoNotOptimize(api::IdentityEncoding(did));
}
BENCHMARK(BM_IdentityEncoding);

void BM_ReadGroupFile(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / "vimo-bench-public.toml").string();
  std::ofstream(path) << api::PublicText(Conf()).value();
  for (auto _ : state) {
    brova::Result<app::Group> g = api::ReadGroupFile(path);
    if (!g) state.SkipWithError(g.error().Message().c_str());
    benchmark::DoNotOptimize(g);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadGroupFile)->Unit(benchmark::kMicrosecond);

// A chat window's paste: one key's group text, lines of conversation, another key's private
// text, more conversation. No cut fits, so every cut is tried.
void BM_SplitPlainPair(benchmark::State& state) {
  const size_t lines = static_cast<size_t>(state.range(0));
  std::string text = api::PublicText(Conf(0)).value();
  const std::string priv = api::KeyText(Conf(1)).value();
  auto count = [](const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); };
  const size_t filler = (lines - 1 - count(text) - count(priv)) / 2;
  for (size_t i = 0; i < filler; ++i) text += "> forwarded from my phone, message " + std::to_string(i) + "\n";
  text += priv;
  while (count(text) + 1 < lines) text += "Sent from my phone\n";
  for (auto _ : state) {
    std::optional<pellan::PlainPair> pair = pellan::SplitPlainPair(text);
    if (pair) state.SkipWithError("the halves of two keys must not split");
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_SplitPlainPair)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_SealConf(benchmark::State& state) {
  const app::KestrumConfig& c = Conf();
  const uint64_t runs = pellan::Argon2idRuns();
  for (auto _ : state) benchmark::DoNotOptimize(pellan::SealConf(c, kPass));
  state.counters["argon2id_runs"] =
      benchmark::Counter(static_cast<double>(pellan::Argon2idRuns() - runs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SealConf)->Unit(benchmark::kMillisecond);

void BM_OpenConf(benchmark::State& state) {
  const std::string sealed = pellan::SealConf(Conf(), kPass).value();
  const uint64_t runs = pellan::Argon2idRuns();
  for (auto _ : state) {
    brova::Result<app::KestrumConfig> c = pellan::OpenConf(sealed, kPass);
    if (!c) state.SkipWithError(c.error().Message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.counters["argon2id_runs"] =
      benchmark::Counter(static_cast<double>(pellan::Argon2idRuns() - runs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenConf)->Unit(benchmark::kMillisecond);

}  // namespace
