// The regional address list: one lookup among 8,000 merged ranges (every inbound session of a
// full server asks one), and reading a registry file of about 4 MB with 8,000 CN records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "service/peers/cn_list.h"

namespace {

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// n CN blocks of 256 addresses with gaps, padded with other countries' records to `bytes`.
std::string Registry(int n, size_t bytes) {
  std::string f = "2|apnic|20250101|8000|19830613|20250101|+1000\n";
  for (int i = 0; i < n; ++i) {
    f += "apnic|CN|ipv4|" + Dotted((1u << 24) + static_cast<uint32_t>(i) * 512) +
         "|256|20110414|allocated\n";
  }
  for (uint32_t i = 0; f.size() < bytes; ++i) {
    f += "apnic|JP|ipv4|" + Dotted((100u << 24) + i * 256) + "|256|20110414|allocated\n";
  }
  return f;
}

void BM_InCN(benchmark::State& state) {
  constexpr int n = 8000;
  const service::CNListPtr l = *service::parseAPNIC(Registry(n, 0));
  std::mt19937 rng(1);
  std::vector<std::string> ips;
  for (int i = 0; i < 1024; ++i) ips.push_back(Dotted((1u << 24) + rng() % (uint32_t(n) * 512)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(l->contains(ips[i++ & 1023]));
}
BENCHMARK(BM_InCN)->Name("BM_InCN/8000ranges");

void BM_ParseAPNIC(benchmark::State& state) {
  const std::string file = Registry(8000, 4 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(service::parseAPNIC(file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseAPNIC)->Unit(benchmark::kMillisecond);

}  // namespace
