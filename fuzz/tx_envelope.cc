// "TX" envelope data through the intake of a node that organizes. The first byte of an input
// picks what is made of the rest: bit 0 makes the decoded transaction a registered
// colleague's, signed with its key (so that it reaches the ledger's check and the pool; a
// transfer without a payee pays another colleague), bit 1
// gives the envelope a replay position whose "rh" is the text after the first newline of
// the rest. Whatever comes in, the pool grows by at most one transaction, and only by one that
// passes the checks; a position is kept only for a pooled transaction.
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "harness.h"
#include "service/payload/tx_intake.h"
#include "testing/organizer_node.h"

namespace {

using namespace std::literals;

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("plain", "\x00{\"From\":\"ab\",\"To\":\"cd\",\"Balance\":1}"sv);
  w.Write("signed", "\x01{\"Balance\":150000000}"sv);
  w.Write("no_wallet", "\x01{\"To\":\"cd\",\"Balance\":150000000}"sv);
  w.Write("overspent", "\x01{\"Balance\":900000000000000}"sv);
  w.Write("paycheck", "\x00{\"To\":\"zed\",\"Balance\":5,\"Runs\":[{\"OC\":\"x\",\"Start\":1,\"End\":2}]}"sv);
  w.Write("name", "\x01{\"Name\":\"zed\",\"Balance\":10000000000}"sv);
  w.Write("slash", "\x01{\"Slash\":\"e30=\",\"SlashOf\":\"ab\"}"sv);
  w.Write("replay", "\x03{\"Balance\":7}\n"s + std::string(64, 'a'));
  w.Write("short_rh", "\x03{\"Balance\":8}\nabc"sv);
  w.Write("not_json", "\x00[1,2"sv);
}

struct Pool {
  size_t txs = 0;
  size_t pos = 0;
};

// The colleague's signature of a hash, made once per key and hash: BLS signatures are
// deterministic, and most signed inputs decode to a transaction signed before (they differ
// in what the decoding drops or the harness replaces). Forgotten now and then, as the pool is.
const brova::Bytes& SignatureOf(const utils::BlsSign& k, const common::Hash& h) {
  static std::map<std::pair<const utils::BlsSign*, common::Hash>, brova::Bytes> made;
  if (made.size() > 4096) made.clear();
  auto [at, fresh] = made.try_emplace({&k, h});
  if (fresh) at->second = *k.Sign(brova::ByteView(h.data(), h.size()));
  return at->second;
}

Pool Sizes(service::Service& s) {
  std::lock_guard lock(s.pendingTX.mu);
  return {s.pendingTX.txs.size(), s.pendingTX.pos.size()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  testutil::OrganizerNode& node = testutil::SharedOrganizerNode();
  // This node organizes: it stands in row 2 of a queue of three.
  std::unique_lock lock(node.s->chain->chainLock);
  node.s->chain->WorkerQueue = {blockchain::Pairs({node.keys[0]->DID()}),
                                blockchain::Pairs({node.keys[1]->DID()}),
                                blockchain::Pairs({node.s->NodeID()})};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  testutil::OrganizerNode& node = testutil::SharedOrganizerNode();
  service::Service& s = *node.s;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string rh;
  if (data[0] & 2) {
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      rh = text.substr(nl + 1);
      text.resize(nl);
    }
  }
  if (data[0] & 1) {
    auto tx = brova::json::Decode<blockchain::TX>(text);
    if (!tx) return 0;
    const utils::BlsSign& k = *node.keys[size % node.keys.size()];
    tx->From = k.DID();
    // A transfer without a payee pays another colleague.
    if (tx->To.empty() && tx->Name.empty() && tx->Slash.empty()) {
      tx->To = node.keys[(size + 1) % node.keys.size()]->DID();
    }
    const common::Hash h = blockchain::BlockHash(*tx);
    tx->Signature = SignatureOf(k, h);
    text = brova::json::Encode(*tx);
  }
  service::UDPMessage m;
  m.Type = "TX";
  m.Data = brova::json::RawJSON(text);
  if (data[0] & 2) {
    m.ReplayFromH = 5;
    m.ReplayOrd = 1;
    m.ReplayHash = rh;
  }

  // The pool is bounded by the harness too: start afresh now and then.
  if (Sizes(s).txs > 4096) {
    std::lock_guard lock(s.pendingTX.mu);
    s.pendingTX.txs.clear();
    s.pendingTX.pos.clear();
  }
  const Pool before = Sizes(s);
  service::handleTX(s, m);
  const Pool after = Sizes(s);
  if (after.txs > before.txs + 1) vimo_fuzz::Wrong("one envelope staged more than one TX");
  if (after.pos > after.txs) vimo_fuzz::Wrong("a replay position without its TX");
  if (after.txs == before.txs + 1) {
    auto tx = brova::json::Decode<blockchain::TX>(m.Data.text());
    if (!tx) vimo_fuzz::Wrong("a TX staged from data that does not decode", text);
    if (brova::Error err = service::verifyTXs(s, {*tx}, s.GetLatestBlockHeight() + 2)) {
      vimo_fuzz::Wrong("a TX staged that fails its checks", err.Message());
    }
    std::lock_guard lock(s.pendingTX.mu);
    if (!s.pendingTX.txs.contains(blockchain::TXKey(*tx))) {
      vimo_fuzz::Wrong("the staged TX is not under its hash", text);
    }
  }
  return 0;
}
