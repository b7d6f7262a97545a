// The winner check of a clock block whose sender's branch is already marked lost at our tip:
// the work every further clock block of a losing branch costs while the tip stays; and the
// split probe over a session with a full inventory and one block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_service.h"
#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/sessions.h"
#include "service/sync/rival_branches.h"
#include "service/sync/sync_messages.h"
#include "utils/bls.h"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

BlockPtr PassiveOn(const Block& prev, int64_t skew) {
  auto b = std::make_shared<Block>();
  *b->Header = blockchain::PassiveHeader(prev.Head().Height + 1,
                                         prev.Head().Timestamp + 60'000'000'000 + skew,
                                         blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

void BM_NoteWinnerLost(benchmark::State& state) {
  benchservice::BenchService svc;
  service::Service* s = svc.ready(state);
  if (s == nullptr) return;
  const BlockPtr one = PassiveOn(*s->Latest(), 0);
  if (!blockchain::Append_Block(*s->chain, one) ||
      !blockchain::Append_Block(*s->chain, PassiveOn(*one, 0))) {
    state.SkipWithError("the chain took no block");
    return;
  }
  const BlockPtr tip = s->Latest();
  const utils::BlsSign sender(utils::NewBlsKeyPair());
  blockchain::ClockBlock cb;
  cb.NewBlock = PassiveOn(*one, 1);
  cb.Header->NodeID = sender.DID();
  cb.Header->Height = 2;
  cb.Header->NewBlockHash = blockchain::BlockHash(*cb.NewBlock);
  cb.Signature = *sender.Sign(brova::ByteView(cb.Header->NewBlockHash.data(), 32));
  s->fork->noteBranchLost(sender.DID(), tip->Head().Height);
  for (auto _ : state) benchmark::DoNotOptimize(s->fork->noteWinner(cb, tip));
}
BENCHMARK(BM_NoteWinnerLost);

// The split probe against a peer on loopback: a session dialled to it, an answer of n items
// (10,000 is a whole one) in inventory frames of kInvPiece items, the first a sibling of our
// block at H_1, that one block fetched and the split judged by the service's own judgement. The peer's
// port is the system's choice, so the session is dialled here and the probe's exchange runs
// on it as probeSplit runs it after its dial.
void BM_ProbeSplit(benchmark::State& state) {
  benchservice::BenchService svc;
  service::Service* s = svc.ready(state);
  if (s == nullptr) return;
  const BlockPtr genesis = s->Latest();
  if (!blockchain::Append_Block(*s->chain, PassiveOn(*genesis, 0))) {
    state.SkipWithError("the chain took no block");
    return;
  }
  const auto n = static_cast<uint32_t>(state.range(0));
  const BlockPtr rival = PassiveOn(*genesis, 1);
  // The peer's answer, encoded once: its branch from H_1 (the rival) up to n.
  std::vector<std::string> answer;
  {
    std::vector<service::invItem> items;
    items.push_back({1, blockchain::BlockHash(*rival)});
    for (uint32_t h = 2; h <= n; ++h) {
      common::Hash hash{};
      for (int i = 0; i < 4; ++i) hash[i] = static_cast<uint8_t>(h >> (8 * i));
      items.push_back({h, hash});
    }
    for (size_t at = 0; at < items.size(); at += service::kInvPiece) {
      service::invMsg m;
      const size_t end = std::min(items.size(), at + service::kInvPiece);
      m.items.emplace(items.begin() + static_cast<std::ptrdiff_t>(at),
                      items.begin() + static_cast<std::ptrdiff_t>(end));
      m.complete = end == items.size();
      answer.push_back(brova::json::Encode(m));
    }
    service::blockMsg b;
    b.block = rival;
    answer.push_back(brova::json::Encode(b));
  }
  const auto key = sesstest::Key(71);
  auto server = service::net::SessionServer::Listen(
      "127.0.0.1:0", sesstest::ServerOptions(key), [&answer](const service::SessionPtr& sess) {
        for (;;) {
          brova::Result<brova::Bytes> f = sess->Recv(std::chrono::seconds(5));
          if (!f) return;
          const std::string_view text(reinterpret_cast<const char*>(f->data()), f->size());
          const bool inv = text.find("\"getblocks\"") != std::string_view::npos;
          const size_t from = inv ? 0 : answer.size() - 1;
          const size_t to = inv ? answer.size() - 1 : answer.size();
          for (size_t i = from; i < to; ++i) {
            const brova::ByteView b(reinterpret_cast<const uint8_t*>(answer[i].data()),
                                    answer[i].size());
            if (sess->Send(b, std::chrono::seconds(5))) return;
          }
        }
      });
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const std::string addr = (*server)->address();
  for (auto _ : state) {
    brova::Result<service::SessionPtr> sess =
        service::net::Dial(s->NodeID(), addr, std::chrono::seconds(10), key->DID(),
                           service::sessionKeys(*s), service::sessionHooks(*s));
    if (!sess) {
      state.SkipWithError(sess.error().Message().c_str());
      break;
    }
    const service::SplitProbe p = service::probeSplitOn(*s, **sess, n, s->clock);
    (*sess)->Close();
    if (p.err || !p.splitHeight || *p.splitHeight != 1) {
      state.SkipWithError(p.err ? p.err.Message().c_str() : "no split at H_1");
      break;
    }
    benchmark::DoNotOptimize(p.theirsWins);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ProbeSplit)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
