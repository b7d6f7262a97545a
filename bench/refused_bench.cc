// The receiver of a refused-block report with a block near the 512 KiB limit (the data's and
// the block's decoding and one signature check; the block is recorded on the first pass only),
// and the check of a direct alarm against a 100-row own block (the frame's decoding, the
// memoised alarm signature, the payload hash).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "bench_service.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "service/net/session_messages.h"
#include "service/payload/sig_checks.h"
#include "service/sync/direct_alarms.h"
#include "service/sync/refused_reports.h"
#include "utils/bls.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

brova::ByteView View(const common::Hash& h) { return {h.data(), h.size()}; }

// An active block at h by the author with n rows of `pad` bytes each, signed.
BlockPtr Signed(const utils::BlsSign& author, uint32_t h, int n, size_t pad) {
  // The order matters here: the payload hash is taken once all rows are in, and the signature
  // covers the header's hash, so a header field changed after signing would no longer match it.
  auto b = std::make_shared<Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->NodeID = author.DID();
  b->Header->Timestamp = 1'800'000'000'000'000'000;
  b->Payload = std::make_shared<blockchain::Payload>();
  // The payload's height is one below the block's, 4 for a block at 5; h must be at least 1, since
  // 0 would wrap around in unsigned arithmetic.
  b->Payload->Height = h - 1;
  for (int i = 0; i < n; ++i) {
    blockchain::Node row;
    row.ID = author.DID();
    row.IsFull = true;
    row.Address = "127.0.0.1:17939";
    row.Domain = std::string(pad, 'd');
    // The index is the one field that differs between rows, which otherwise share ID, address and
    // padding.
    row.RegHeight = static_cast<uint32_t>(i);
    b->Payload->Nodes.push_back(std::move(row));
    b->Payload->Attrs.push_back(blockchain::Attr::REGISTRATION);
  }
  b->Payload->Hash = *blockchain::PayloadHash(*b->Payload);
  b->Signature = *author.Sign(View(blockchain::BlockHash(*b->Header)));
  return b;
}

void BM_HandleRefused(benchmark::State& state, size_t size) {
  benchservice::BenchService svc;
  service::Service* s = svc.ready(state);
  if (s == nullptr) return;
  {
    // The queue is replaced under the exclusive chain lock, and the scope releases it before the
    // handler runs.
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {blockchain::Pairs({s->NodeID()}), {}, {}};
  }
  const utils::BlsSign author(utils::NewBlsKeyPair());
  // The padding of the single row makes up nearly the whole block: 524288 - 2048 = 522240 bytes,
  // leaving 2048 for all other fields and the encoding.
  const BlockPtr b = Signed(author, 5, 1, size - 2048);
  brova::Bytes bytes = blockchain::BlockToBytes(b.get());
  // For 512 KiB the lower bound is 520192 bytes. The size is tested here because the bytes are
  // moved into the message below.
  if (bytes.size() > service::kRefusedBlockMax || bytes.size() < size - 4096) {
    state.SkipWithError("the block is not near the limit");
    return;
  }
  const std::string reporter = utils::BlsSign(utils::NewBlsKeyPair()).DID();
  const std::string data = brova::json::Encode(
      service::RefusedMsg{5, std::move(bytes), "payload hash mismatch", reporter});
  // A view into data, which therefore has to outlive the loop.
  const brova::ByteView in(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (auto _ : state) s->fork->handleRefused(in, "", reporter);
  // Throughput counts the encoded message, not the smaller raw block inside it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK_CAPTURE(BM_HandleRefused, 512KiB, 512 * 1024)->Unit(benchmark::kMillisecond);

void BM_DirectAlarmRefutes(benchmark::State& state) {
  benchservice::BenchService svc;
  service::Service* s = svc.ready(state);
  if (s == nullptr) return;
  const utils::BlsSign author(utils::NewBlsKeyPair()), alarmer(utils::NewBlsKeyPair());
  BlockPtr ours = Signed(author, 5, 100, 16);
  // Flipping the lowest bit of the first byte (0x40 becomes 0x41) makes the stored hash disagree
  // with the 100 rows; the header and its signature stay as they were.
  ours->Payload->Hash[0] ^= 1;
  auto carried = std::make_shared<Block>();
  carried->Header->Height = 5;
  carried->Header->NodeID = author.DID();
  // The carried block shares height, author and predecessor with ours.
  carried->Header->PrevHash = ours->Head().PrevHash;
  auto cb = std::make_shared<blockchain::ClockBlock>();
  cb->NewBlock = carried;
  cb->Header->NodeID = alarmer.DID();
  cb->Header->Height = 5;
  // The alarm names both blocks, the carried one here and ours in RelSum; both must be set before
  // the header is signed.
  cb->Header->NewBlockHash = blockchain::BlockHash(*carried);
  cb->Header->RelSum = blockchain::BlockHash(*ours);
  cb->Signature = *alarmer.Sign(View(*blockchain::BlockHash(*cb)));
  const std::string frame = brova::json::Encode(service::net::alarmMsg{"alarm", cb});
  // Besides checking the set-up, this call verifies the signature once before timing starts, so
  // the loop meets an alarm already seen.
  if (!service::cbSigOK(*s, *cb)) {
    state.SkipWithError("the alarm does not verify");
    return;
  }
  for (auto _ : state) {
    brova::Result<service::net::alarmMsg> a = brova::json::Decode<service::net::alarmMsg>(frame);
    // The tests short-circuit in order: decoding and CB are checked before CB is dereferenced.
    if (!a || !a->CB || !service::cbSigOK(*s, *a->CB) ||
        !service::directAlarmRefutes(*a->CB, ours.get()).first) {
      state.SkipWithError("the alarm does not refute the block");
      break;
    }
  }
}
BENCHMARK(BM_DirectAlarmRefutes)->Unit(benchmark::kMicrosecond);

}  // namespace
