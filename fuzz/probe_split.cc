// The split probe's exchange (probeSplitOn) over a session, fed by a scripted peer at the
// harness's end of it, on a full server whose chain holds three passive blocks above genesis.
// The session is a socket pair whose reads wait on a clock that hands each wait of the probe to
// the peer first (PeerClock): the peer sends the input's frames and reads what the probe sent,
// and the clock moves to the probe's read deadline only when nothing is left to move, so that a
// silent peer costs no real time and an input plays out the same way on every run. A session
// left open and whole by an input serves the next one, its unread frames dropped. The fork
// judgement lets theirs win when the first byte of its hash is odd.
//
// Input: byte 0 holds the flags, the rest the peer's frames, split at each '\n' (an empty
// frame sends nothing).
//   bits 0-1  after the last frame: 0 or 3 keep the harness's end open, 1 shuts its sending
//             side (the probe reads an end of stream), 2 closes it
//   bits 2-4  the target height: 1 + their value (1..8)
//
// What holds for every input: the probe returns within two read time-outs (of the driven
// clock) of the last frame, so a peer cannot hold the sync guard; the chain is not touched; a
// failed probe carries no height; the probe first sends one "getblocks" with the target as its
// stop and our own locator, and at most one "getdata", for an item the peer announced that we
// lack at or below our tip, exactly when its answer names that height; a probe that succeeds
// read its complete inventory within the first kProbeFrames + 1 frames.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/clock.h"
#include "brova/base/json.h"
#include "full_server.h"
#include "harness.h"
#include "scripted_peer.h"
#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/service.h"
#include "service/sync/no_fork_judgement.h"
#include "service/sync/rival_branches.h"
#include "service/sync/sync_messages.h"
#include "service/sync/sync_server.h"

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
constexpr uint32_t kOurBlocks = 3;
// The highest target an input names (bits 2-4 of its flags, plus one).
constexpr uint32_t kMaxTarget = 8;

// Theirs wins by a coin of its own hash: both verdicts stay reachable and repeatable.
class CoinFork : public service::NoForkJudgement {
 public:
  bool splitJudge(const BlockPtr&, const BlockPtr& theirs) override {
    return (blockchain::BlockHash(*theirs)[0] & 1) != 0;
  }
};

BlockPtr PassiveOn(const blockchain::Block& prev, int64_t skew = 0) {
  auto b = std::make_shared<blockchain::Block>();
  *b->Header = blockchain::PassiveHeader(
      prev.Head().Height + 1,
      blockchain::TsAddMs(prev.Head().Timestamp,
                          service::timing::Ms(service::timing::kHeightSpacing)) +
          skew,
      blockchain::BlockHash(prev), blockchain::Genesis_NodeID());
  return b;
}

struct Setup {
  // The session's clock: only the probe's reads and writes wait on it.
  vimo_fuzz::PeerClock clock;
  std::shared_ptr<Service> s;
  std::vector<BlockPtr> ours;  // genesis, then our blocks
  std::string nodeID;
  common::Hash tip;  // the hash of our top block, which no input moves
  // The getblocks the probe sends for each target (index: target - 1), as encoded: the chain
  // never moves, so neither does our locator.
  std::vector<std::string> getblocks;
  asio::io_context io;
  // The session of the next input: the one the last input left open and whole, or a new one.
  std::unique_ptr<vimo_fuzz::SessionPair> pair;

  // A session on the clock, for the next input.
  void NewPair() {
    pair = std::make_unique<vimo_fuzz::SessionPair>(io, clock, nodeID, s->clock.Now());
  }

  Setup() {
    s = vimo_fuzz::FullServer(
        "probe", "tcp://127.0.0.1:7774",
        [](Service::Options& o) {
          o.syncRead = kRead;
          o.fork = std::make_shared<CoinFork>();
        },
        vimo_fuzz::InMemoryBase());
    ours.push_back(s->Latest());
    for (uint32_t h = 1; h <= kOurBlocks; ++h) {
      BlockPtr b = PassiveOn(*ours.back());
      if (!blockchain::Append_Block(*s->chain, b)) Wrong("the chain took no block");
      ours.push_back(b);
    }
    if (s->tipH() != kOurBlocks) Wrong("the chain is not at its seed tip");
    nodeID = s->NodeID();
    tip = s->tipHash();
    for (uint32_t target = 1; target <= kMaxTarget; ++target) {
      service::getBlocksMsg req;
      req.locator = blockchain::LatestBlockLocator(*s->chain);
      req.stop.Height = target;
      getblocks.push_back(brova::json::Encode(req));
    }
    NewPair();
  }
};

Setup& Shared() {
  static Setup st;
  return st;
}

std::optional<std::string> TypeOf(const std::string& f) {
  brova::Result<std::string> type = service::net::sessionMsgType(View(f));
  if (!type) return std::nullopt;
  return *type;
}

// A frame TypeOf read, decoded as T: its JSON check has passed already.
template <class T>
brova::Result<T> DecodeTyped(const std::string& f) {
  brova::json::DecodeOptions o;
  o.validated = true;
  return brova::json::Decode<T>(f, o);
}

// Whether the peer announced (h, hash) in an inventory.
bool Announced(const std::vector<std::string>& frames, uint32_t h, const common::Hash& hash) {
  for (const std::string& f : frames) {
    if (TypeOf(f) != "inv") continue;
    brova::Result<service::invMsg> inv = DecodeTyped<service::invMsg>(f);
    if (!inv || !inv->items) continue;
    for (const service::invItem& it : *inv->items) {
      if (it.height == h && it.hash == hash) return true;
    }
  }
  return false;
}
// The index, among the frames sent, of the first inventory frame marked complete (-1: none).
int FirstComplete(const std::vector<std::string>& frames) {
  int at = 0;
  for (const std::string& f : frames) {
    if (f.empty()) continue;
    if (TypeOf(f) == "inv") {
      brova::Result<service::invMsg> inv = DecodeTyped<service::invMsg>(f);
      if (inv && inv->complete) return at;
    }
    ++at;
  }
  return -1;
}

// The probe's getblocks, read and checked field by field.
void CheckGetblocks(Service& s, const std::string& f, uint32_t target) {
  const std::optional<std::string> type = TypeOf(f);
  if (!type) Wrong("the probe sent a frame without a type", f);
  if (*type != "getblocks") Wrong("the probe did not start with getblocks", f);
  brova::Result<service::getBlocksMsg> m = brova::json::Decode<service::getBlocksMsg>(f);
  if (!m || m->stop.Height != target || m->stop.Hash != common::Hash{}) {
    Wrong("a getblocks without the target as its stop", f);
  }
  if (m->locator.empty() || !m->locator.front() || m->locator.front()->Height != s.tipH() ||
      m->locator.front()->Hash != s.tipHash()) {
    Wrong("a locator that does not start at our tip", f);
  }
}

// `in` gives the input in hex, for a finding.
void CheckSent(Service& s, const std::vector<std::string>& sent,
               const std::vector<std::string>& frames, uint32_t target,
               const service::SplitProbe& p, bool closed,
               const std::function<std::string()>& in) {
  size_t getdata = 0;
  std::optional<uint32_t> asked;
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string& f = sent[i];
    if (i == 0) {
      // The frame checked once per target in the set-up, byte for byte; any other is read.
      if (f != Shared().getblocks[target - 1]) CheckGetblocks(s, f, target);
      continue;
    }
    const std::optional<std::string> type = TypeOf(f);
    if (!type) Wrong("the probe sent a frame without a type", f);
    if (*type != "getdata") Wrong("the probe sent another type", f);
    brova::Result<service::getDataMsg> m = DecodeTyped<service::getDataMsg>(f);
    if (!m) Wrong("an undecodable getdata", f);
    if (m->height > s.tipH()) Wrong("a getdata above our tip", f);
    if (service::haveBlock(s, m->height, m->hash)) Wrong("a getdata for a block we hold", f);
    if (!Announced(frames, m->height, m->hash)) Wrong("a getdata not announced", f);
    asked = m->height;
    ++getdata;
  }
  if (sent.empty() && !closed) Wrong("the probe sent nothing", in());
  if (getdata > 1) Wrong("more than one getdata", in());
  if (p.err) {
    if (p.splitHeight || p.theirsWins) Wrong("a failed probe with a verdict", p.err.Message());
    return;
  }
  const int complete = FirstComplete(frames);
  if (complete < 0 || complete > service::kProbeFrames) {
    Wrong("a probe that succeeded without a complete inventory in its bound", in());
  }
  if (!p.splitHeight) {
    if (p.theirsWins || asked) Wrong("no split, yet a verdict or a fetch", in());
    return;
  }
  if (*p.splitHeight > s.tipH()) {
    if (!p.theirsWins || asked) Wrong("a split above the tip fetched or kept", in());
    return;
  }
  if (asked != p.splitHeight) Wrong("a split height not the block fetched", in());
}

// ---- Seeds ----

std::string Inv(std::vector<service::invItem> items, bool complete) {
  service::invMsg m;
  m.items = std::move(items);
  m.complete = complete;
  return brova::json::Encode(m);
}
service::invItem Item(const BlockPtr& b) {
  return {b->Head().Height, blockchain::BlockHash(*b)};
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
  const std::vector<BlockPtr>& c = Shared().ours;
  const auto seed = [&](const std::string& name, int mode, uint32_t target,
                        const std::vector<std::string>& frames) {
    std::string data(1, static_cast<char>(Flags(mode, target)));
    for (size_t i = 0; i < frames.size(); ++i) data += (i ? "\n" : "") + frames[i];
    w.Write(name, vimo_fuzz::AsBytes(data));
  };
  // Siblings of ours at H_2 and H_3 (a clean split), and a block on another H_1 (unclean).
  const BlockPtr rival2 = PassiveOn(*c[1], 7);
  const BlockPtr rival3 = PassiveOn(*c[2], 7);
  const BlockPtr off2 = PassiveOn(*PassiveOn(*c[0], 9));
  const BlockPtr above = PassiveOn(*PassiveOn(*c[3]));
  seed("all_ours", 0, 3, {Inv({Item(c[1]), Item(c[2]), Item(c[3])}, true)});
  seed("above_tip", 0, 5, {Inv({Item(c[1]), Item(above)}, true)});
  seed("clean_split", 0, 3, {Inv({Item(c[1]), Item(rival2), Item(rival3)}, true),
                             BlockFrame(rival2)});
  seed("clean_split_h3", 0, 3, {Inv({Item(c[1]), Item(c[2])}, false),
                                Inv({Item(rival3)}, true), BlockFrame(rival3)});
  seed("unclean_split", 0, 3, {Inv({Item(off2)}, true), BlockFrame(off2)});
  seed("another_block", 0, 3, {Inv({Item(rival2)}, true), BlockFrame(rival3)});
  seed("block_first", 0, 3, {BlockFrame(rival2), Inv({Item(rival2)}, true)});
  seed("null_block", 0, 3, {Inv({Item(rival2)}, true), R"({"type":"block","block":null})"});
  seed("busy", 0, 1, {R"({"type":"busy"})"});
  seed("refuse", 0, 1, {R"({"type":"refuse"})"});
  seed("bad_inv", 0, 1, {R"({"type":"inv","items":5})"});
  seed("null_items", 0, 1, {R"({"type":"inv","items":null,"complete":true})"});
  seed("twenty_one_incomplete_inventories", 0, 3,
       std::vector<std::string>(21, Inv({Item(c[1])}, false)));
  std::vector<std::string> twenty(20, Inv({Item(c[1])}, false));
  twenty.push_back(Inv({Item(rival2)}, true));
  twenty.push_back(BlockFrame(rival2));
  seed("twenty_then_complete", 0, 3, twenty);
  std::vector<std::string> noise(25, R"({"type":"ping"})");
  seed("noise", 0, 2, noise);
  noise.push_back(Inv({Item(c[1])}, true));
  seed("noise_then_complete", 0, 2, noise);
  seed("not_json", 0, 1, {"{nope"});
  seed("half_closed", 1, 3, {Inv({Item(rival2)}, true)});
  seed("closed", 2, 3, {Inv({Item(c[1])}, false)});
  seed("silent", 0, 1, {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup& st = Shared();
  for (uint32_t target = 1; target <= kMaxTarget; ++target) {
    CheckGetblocks(*st.s, st.getblocks[target - 1], target);
  }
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
  vimo_fuzz::SessionPair& pair = *st.pair;
  ScriptedPeer peer(st.clock, pair, frames, mode, ScriptedPeer::EmptyFrame::kSkip);
  st.clock.Attach(&peer);

  const brova::MonoTime start = st.clock.Mono();
  const service::SplitProbe p = service::probeSplitOn(s, *pair.node, target, st.clock);
  const brova::MonoTime end = st.clock.Mono();
  st.clock.Attach(nullptr);
  // The probe leaves its session open: all it sent is in the socket by now.
  const bool whole = peer.Collect();
  // Only an end that still reads and writes, with no frame cut short either way, serves the
  // next input: the harness's end kept open, the node's open, and what the probe did not
  // read dropped. Else the next one is made now, so that an input frees what it makes.
  const bool reuse =
      mode != 1 && mode != 2 && whole && !pair.node->Closed() && vimo_fuzz::DropUnread(pair);

  const std::function<std::string()> hex = [in] { return Hex(vimo_fuzz::AsBytes(in)); };
  if (end - std::max(start, peer.LastFrame()) > 2 * kRead) {
    Wrong("the probe outlived two read time-outs", hex());
  }
  if (s.tipH() != kOurBlocks || s.tipHash() != st.tip) Wrong("the probe moved the chain", hex());
  CheckSent(s, peer.Sent(), frames, target, p, mode == 2, hex);
  if (!reuse) st.NewPair();
  return 0;
}
