// The requesting side of block sync: runSyncLoop on a fresh session per input, fed by the
// harness's end of it, on a full server whose chain starts at genesis. The session is a
// socket pair whose reads wait on a driven clock: the harness moves the clock to
// the loop's read deadline only once it has sent all it can, read all the loop sent, and the
// loop waits with nothing to read, so that a silent read costs no real time and an input
// plays out the same way on every run. The harness's end plays on the loop's own thread,
// whenever the loop is about to wait (PeerClock). Every block goes through the real gate of synced
// blocks, which takes the genesis node's passive blocks of this chain, so that well-formed
// answers reach the chain; the fork judgement keeps our block at a height we hold, and notes
// what the chain appended and the gate refused. The chain goes back to genesis after each
// input.
//
// Input: byte 0 holds the flags, the rest the peer's frames, split at each '\n'.
//   bits 0-1  after the last frame: 0 or 3 keep the harness's end open, 1 shuts its sending
//             side (the loop reads an end of stream), 2 closes it (the loop's sends fail too)
//   bits 2-4  the target: 1 + their value (1..8 above genesis)
// An empty frame (two '\n' in a row) sends nothing: it waits until the loop has asked for
// another inventory (the k-th empty frame waits for its (k+1)-th "getblocks"), or ended.
//
// What holds for every input: the run returns within three read time-outs (of the driven
// clock) of the last frame; it never ends with "context canceled", and its session is
// closed when it does; the tip never passes the target, and a run that succeeds has reached
// it; the chain above genesis is exactly the blocks the gate appended, each on its parent,
// and no block the gate refused is on it. What the loop sent: a "getblocks" with the target
// as its stop and a locator of our own chain first and after each answer, never more than
// eight "getdata" beyond the blocks it was sent, and each "getdata" for an item the peer
// announced at or below the target.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "blockchain/chain/chain_append.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/chain/registries.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/tip.h"
#include "brova/base/clock.h"
#include "brova/base/json.h"
#include "brova/network/sync.h"
#include "full_server.h"
#include "harness.h"
#include "scripted_peer.h"
#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/service.h"
#include "service/sync/sync_client.h"
#include "service/sync/sync_gate.h"
#include "service/sync/sync_messages.h"
#include "service/sync/no_fork_judgement.h"

namespace {

using blockchain::BlockPtr;
using service::Service;
using vimo_fuzz::Hex;
using vimo_fuzz::ScriptedPeer;
using vimo_fuzz::View;
using vimo_fuzz::Wrong;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A read time-out of the driven clock: its length only scales the clock's steps.
constexpr brova::Duration kRead = 25ms;
constexpr uint32_t kSeedBlocks = 4;

// What the gate did during one run, as the fork judgement heard it. The gate runs on the
// run's task, the append's note under the chain's lock; this lock is a leaf.
struct GateLog {
  std::mutex mu;
  std::vector<common::Hash> appended;  // guarded by mu, in height order from 1
  std::set<common::Hash> refused;      // guarded by mu

  // Gives the memory back too: what an input leaves allocated sets off libFuzzer's leak
  // check, a rerun and a scan of the whole heap.
  void Clear() {
    std::lock_guard lock(mu);
    std::vector<common::Hash>().swap(appended);
    refused.clear();
  }
};

GateLog& Gate() {
  static GateLog g;
  return g;
}

// A node without fork judgement, except that a block at a height we hold never replaces ours
// (the split handling's verdict), so that the chain only grows during a run; it notes each
// block appended and each one the gate refused.
class GateWatch : public service::NoForkJudgement {
 public:
  void noteAccepted(const BlockPtr& b) override {
    std::lock_guard lock(Gate().mu);
    Gate().appended.push_back(blockchain::BlockHash(*b));
  }
  void reportRefused(const BlockPtr& b, std::string_view) override { Refuse(*b); }
  brova::Error forkOpen(service::SyncLayer&, const BlockPtr& b, const std::string&) override {
    Refuse(*b);
    return brova::Errorf("fuzz: H_%d is held already: ours stays", b->Head().Height);
  }

 private:
  static void Refuse(const blockchain::Block& b) {
    std::lock_guard lock(Gate().mu);
    Gate().refused.insert(blockchain::BlockHash(b));
  }
};

struct Setup {
  // The sessions' clock: only the loop's reads and writes wait on it (the service's own
  // timers keep the system clock), so that a step is always the loop's deadline.
  vimo_fuzz::PeerClock clock;
  std::shared_ptr<Service> s;
  common::Hash genesis{};
  blockchain::BlockPtr genesisBlock;
  asio::io_context io;

  // The worker queue of the genesis tip, which each input's gate checks against.
  std::vector<std::vector<blockchain::WorkerPair>> queue;
  blockchain::RetiredEntry retired;

  Setup() {
    // The chain store is written and rolled back by every input: in memory where the machine
    // has it, since the harness tests the loop, not the disk.
    s = vimo_fuzz::FullServer(
        "syncc", "tcp://127.0.0.1:7773",
        [](Service::Options& o) {
          o.syncRead = kRead;
          o.fork = std::make_shared<GateWatch>();
        },
        vimo_fuzz::InMemoryBase());
    if (s->tipH() != 0) Wrong("a fresh chain not at genesis");
    genesis = s->tipHash();
    genesisBlock = s->Latest();
    {
      std::unique_lock lock(s->chain->chainLock);
      queue = s->chain->WorkerQueue;
      retired = s->chain->Retired;
    }
  }

  // The genesis tip's worker queue again, without drawing it anew, and its first block as the
  // tip: the rollback reads a copy of it from the store, which would stay until a later input
  // replaced it, so that the fuzzer found more allocations than frees in the input and ran it
  // again to look for a leak.
  void RestoreGenesis() {
    std::lock_guard write(s->chain->writeMu);
    blockchain::UpdateLatest(*s->chain, genesisBlock);
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = queue;
    s->chain->Retired = retired;
  }
};

Setup& Shared() {
  static Setup st;
  return st;
}

using Input = std::span<const uint8_t>;

// The items the frames announce, as the loop decodes them.
std::set<std::pair<uint32_t, common::Hash>> Announced(const std::vector<std::string>& frames) {
  std::set<std::pair<uint32_t, common::Hash>> out;
  for (const std::string& f : frames) {
    // A type of "inv" is spelled out or escaped: a frame with neither is not one, and is not
    // checked whole here (a block frame is most of an input's bytes).
    if (f.find("inv") == std::string::npos && f.find('\\') == std::string::npos) continue;
    brova::Result<std::string> type = service::net::sessionMsgType(View(f));
    if (!type || *type != "inv") continue;
    brova::Result<service::invMsg> inv = brova::json::Decode<service::invMsg>(f);
    if (!inv || !inv->items) continue;
    for (const service::invItem& it : *inv->items) out.emplace(it.height, it.hash);
  }
  return out;
}

size_t BlockFrames(const std::vector<std::string>& frames) {
  size_t n = 0;
  for (const std::string& f : frames) {
    brova::Result<std::string> type = service::net::sessionMsgType(View(f));
    if (type && *type == "block") ++n;
  }
  return n;
}

// The chain above genesis is the gate's appended blocks, each on its parent, without a
// refused one. Returns the hashes of heights 0..tip.
std::vector<common::Hash> CheckChain(Service& s, const common::Hash& genesis, Input in) {
  std::lock_guard lock(Gate().mu);
  const uint32_t tip = s.tipH();
  if (tip != Gate().appended.size()) Wrong("the tip is not the gate's last block", Hex(in));
  std::vector<common::Hash> ours{genesis};
  for (uint32_t h = 1; h <= tip; ++h) {
    const BlockPtr b = service::ourBlockAt(s, h);
    if (!b || b->Head().Height != h) Wrong("no block at a height below the tip", Hex(in));
    const common::Hash hash = blockchain::BlockHash(*b);
    if (b->Head().PrevHash != ours.back()) Wrong("a block not on its parent", Hex(in));
    if (hash != Gate().appended[h - 1]) Wrong("a block the gate did not append", Hex(in));
    if (Gate().refused.contains(hash)) Wrong("a refused block on the chain", Hex(in));
    ours.push_back(hash);
  }
  if (s.tipHash() != ours.back()) Wrong("the tip hash is not the top block's", Hex(in));
  return ours;
}

// Each of the loop's frames, against the input and the chain the run left (`ours`: its
// hashes by height). What the input announced is read only once a getdata needs it.
void CheckSent(const std::vector<common::Hash>& ours, const std::vector<std::string>& sent,
               const std::vector<std::string>& frames, uint32_t target, bool closed,
               Input in) {
  std::optional<std::set<std::pair<uint32_t, common::Hash>>> announced;
  size_t getdata = 0;
  bool first = true;
  for (const std::string& f : sent) {
    brova::Result<std::string> type = service::net::sessionMsgType(View(f));
    if (!type) Wrong("the loop sent a frame without a type", f);
    if (first && *type != "getblocks") Wrong("the loop did not start with getblocks", f);
    first = false;
    if (*type == "getblocks") {
      brova::Result<service::getBlocksMsg> m = brova::json::Decode<service::getBlocksMsg>(f);
      if (!m || m->stop.Height != target) Wrong("a getblocks without the target as its stop", f);
      if (m->locator.empty() || !m->locator.back() || m->locator.back()->Height != 0) {
        Wrong("a locator that does not end at genesis", f);
      }
      // The chain only grew during the run: what the locator named is still there.
      for (const auto& e : m->locator) {
        if (!e || e->Height >= ours.size() || ours[e->Height] != e->Hash) {
          Wrong("a locator entry not ours", f);
        }
      }
    } else if (*type == "getdata") {
      brova::Result<service::getDataMsg> m = brova::json::Decode<service::getDataMsg>(f);
      if (!m) Wrong("an undecodable getdata", f);
      if (m->height > target) Wrong("a getdata above the target", f);
      if (!announced) announced = Announced(frames);
      if (!announced->contains({m->height, m->hash})) Wrong("a getdata not announced", f);
      ++getdata;
    } else {
      Wrong("the loop sent another type", f);
    }
  }
  // A closed end may have stopped reading before the first request came in.
  if (first && !closed) Wrong("the loop sent nothing", Hex(in));
  if (getdata > service::kSyncInFlight && getdata > BlockFrames(frames) + service::kSyncInFlight) {
    Wrong("more getdata in flight than the pipe holds", Hex(in));
  }
}

// ---- Seeds ----

std::vector<BlockPtr> SeedChain(const Service& s) {
  std::vector<BlockPtr> out;
  BlockPtr prev = s.genesis;
  for (uint32_t h = 1; h <= kSeedBlocks; ++h) {
    auto b = std::make_shared<blockchain::Block>();
    *b->Header = blockchain::PassiveHeader(
        h,
        blockchain::TsAddMs(prev->Head().Timestamp,
                            service::timing::Ms(service::timing::kHeightSpacing)),
        blockchain::BlockHash(*prev), blockchain::Genesis_NodeID());
    out.push_back(b);
    prev = b;
  }
  return out;
}

std::string Inv(const std::vector<BlockPtr>& blocks, size_t from, size_t to, bool complete) {
  service::invMsg m;
  m.items.emplace();
  for (size_t i = from; i < to; ++i) {
    m.items->push_back({blocks[i]->Head().Height, blockchain::BlockHash(*blocks[i])});
  }
  m.complete = complete;
  return brova::json::Encode(m);
}

std::string BlockFrame(const BlockPtr& b) {
  service::blockMsg m;
  m.block = b;
  return brova::json::Encode(m);
}

uint8_t Flags(int mode, uint32_t target) {
  return static_cast<uint8_t>(mode | ((target - 1) << 2));
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const std::vector<BlockPtr> c = SeedChain(*Shared().s);
  const auto seed = [&](const std::string& name, int mode, uint32_t target,
                        const std::vector<std::string>& frames) {
    std::string data(1, static_cast<char>(Flags(mode, target)));
    for (size_t i = 0; i < frames.size(); ++i) data += (i ? "\n" : "") + frames[i];
    w.Write(name, vimo_fuzz::AsBytes(data));
  };
  const std::string busy = R"({"type":"busy"})";
  const std::vector<std::string> blocks = {BlockFrame(c[0]), BlockFrame(c[1]), BlockFrame(c[2]),
                                           BlockFrame(c[3])};
  seed("sync_all", 0, 4, {Inv(c, 0, 4, true), blocks[0], blocks[1], blocks[2], blocks[3]});
  // Two answers of two items: the loop asks again once the first answer's blocks are in.
  seed("sync_two_answers", 0, 4,
       {Inv(c, 0, 2, true), blocks[0], blocks[1], "", Inv(c, 2, 4, true), blocks[2], blocks[3]});
  seed("inv_split", 0, 3, {Inv(c, 0, 1, false), Inv(c, 1, 4, true), blocks[0], blocks[1],
                               blocks[2]});
  // A held height announced with another hash stays pending while unasked blocks come on top:
  // the one above the target is passed over.
  service::invMsg other;
  other.items.emplace({service::invItem{1, common::Hash{1}}});
  seed("block_above_target", 0, 2,
       {blocks[0], brova::json::Encode(other), blocks[1], blocks[2], blocks[3]});
  seed("held_again", 0, 2, {Inv(c, 0, 2, true), blocks[0], blocks[0], blocks[1]});
  seed("out_of_order", 0, 3, {Inv(c, 0, 3, true), blocks[1], blocks[0]});
  seed("stalled", 0, 3, {Inv(c, 0, 3, true), blocks[0]});
  seed("half_closed", 1, 2, {Inv(c, 0, 2, true), blocks[0]});
  seed("closed", 2, 4, {Inv(c, 0, 4, true)});
  seed("busy", 0, 1, {busy});
  seed("null_items", 0, 1, {R"({"type":"inv","items":null,"complete":true})"});
  seed("bad_inv", 0, 1, {R"({"type":"inv","items":"x"})", busy});
  seed("null_block", 0, 1, {R"({"type":"block","block":null})", busy});
  seed("unknown_type", 0, 1, {R"({"type":"x"})", busy});
  seed("not_json", 0, 1, {"{nope"});
  seed("silent", 0, 1, {});
}

}  // namespace

// The service's lanes run the jobs of each appended block on a task that ends once idle for a
// while, often during a later input. A leak check that races such an ending misses the task's
// thread-local storage, which that very ending frees: the list of its destructors and the
// store's marks of the locks the task holds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__cxa_thread_atexit_impl\n"
         "leak:kv::(anonymous namespace)::HoldMark::HoldMark\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Shared();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& st = Shared();
  Service& s = *st.s;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const int mode = data[0] & 3;
  const uint32_t target = 1 + ((data[0] >> 2) & 7);
  const std::vector<std::string> frames = vimo_fuzz::SplitFrames(in.substr(1));

  Gate().Clear();
  vimo_fuzz::SessionPair pair(st.io, st.clock, s.NodeID(), s.clock.Now());
  ScriptedPeer peer(st.clock, pair, frames, mode, ScriptedPeer::EmptyFrame::kAwaitGetblocks);
  st.clock.Attach(&peer);

  brova::network::Event cancel;
  const brova::MonoTime start = st.clock.Mono();
  const brova::Error err = service::runSyncLoop(s, cancel, pair.node, target);
  const brova::MonoTime end = st.clock.Mono();
  st.clock.Attach(nullptr);
  // The loop closes its session as it returns: the peer reads up to that end.
  peer.Drain();

  const Input input(data, size);
  const auto hex = [&] { return Hex(input); };
  if (end - std::max(start, peer.LastFrame()) > service::kSyncIdleReads * kRead) {
    Wrong("the run outlived three read time-outs", hex());
  }
  if (!pair.node->Closed()) Wrong("the run left its session open", hex());
  if (err && err.Message() == "context canceled") Wrong("a run cancelled by nobody", hex());
  if (blockchain::PeerTip.load() != target) Wrong("the peer tip is not the target", hex());
  if (s.tipH() > target) Wrong("the tip passed the target", err.Message() + "\n" + hex());
  if (!err && s.tipH() < target) Wrong("a success below the target", hex());
  CheckSent(CheckChain(s, st.genesis, input), peer.Sent(), frames, target, mode == 2, input);

  if (!blockchain::RollbackTo(*s.chain, 0) || s.tipH() != 0 || s.tipHash() != st.genesis) {
    Wrong("the chain did not go back to genesis", hex());
  }
  st.RestoreGenesis();
  Gate().Clear();
  return 0;
}
