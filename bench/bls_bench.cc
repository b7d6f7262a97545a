// Costs of the BLS layer: one signature, one check (a two-pair product of pairings) with the
// DID in the cache and read afresh, an aggregate check over 16 signers, one encryption to a DID.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "utils/bls.h"
#include "utils/did_cache.h"

namespace {

brova::Bytes Digest(int i) {
  brova::Bytes m(32, 0x5a);
  m[0] = static_cast<uint8_t>(i);
  m[1] = static_cast<uint8_t>(i >> 8);
  return m;
}

void BM_BlsSign(benchmark::State& state) {
  const utils::BlsSign signer(utils::NewBlsKeyPair());
  const brova::Bytes m = Digest(1);
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(m));
}
BENCHMARK(BM_BlsSign);

void BM_BlsVerify(benchmark::State& state) {
  const utils::BlsSign signer(utils::NewBlsKeyPair());
  const brova::Bytes m = Digest(1);
  const brova::Bytes sig = *signer.Sign(m);
  for (auto _ : state) {
    if (utils::VerifyStrofPublic(signer.DID(), m, sig)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_BlsVerify);

// The DID decoded, checked and prepared on every check, as for a DID seen for the first time.
void BM_BlsVerifyFreshDid(benchmark::State& state) {
  const utils::BlsSign signer(utils::NewBlsKeyPair());
  const brova::Bytes m = Digest(1);
  const brova::Bytes sig = *signer.Sign(m);
  for (auto _ : state) {
    utils::DidCache::Shared().Clear();
    if (utils::VerifyStrofPublic(signer.DID(), m, sig)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_BlsVerifyFreshDid);

void BM_VerifyAggregate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> dids;
  std::vector<brova::Bytes> msgs, sigs;
  for (int i = 0; i < n; ++i) {
    const utils::BlsSign signer(utils::NewBlsKeyPair());
    msgs.push_back(Digest(i));
    sigs.push_back(*signer.Sign(msgs.back()));
    dids.push_back(signer.DID());
  }
  const brova::Bytes agg = *utils::AggregateSigs(sigs);
  for (auto _ : state) {
    if (utils::VerifyAggregate(dids, msgs, agg)) state.SkipWithError("aggregate failed");
  }
}
BENCHMARK(BM_VerifyAggregate)->Arg(16);

void BM_EncryptTo(benchmark::State& state) {
  const utils::BlsSign signer(utils::NewBlsKeyPair());
  const brova::Bytes m(256, 7);
  for (auto _ : state) benchmark::DoNotOptimize(utils::EncryptTo(signer.DID(), m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_EncryptTo);

}  // namespace
