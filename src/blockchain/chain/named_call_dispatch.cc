/*
 * Answers calls made by name, with JSON in and JSON out, from the registry and the block store.
 * Call goes through CallAtTip, which looks the name up in a static table, reads the tip once and
 * hands its height to the handler in a Snapshot. Handlers decode the input, check it where needed,
 * run a local lookup and encode the result. Those that leave their Snapshot parameter unnamed do
 * not apply the height limit and answer from the state they find when they run.
 */
#include "blockchain/chain/named_call_dispatch.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "blockchain/model/block_bytes.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_walk.h"
#include "blockchain/rules/centres.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/population.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/registries.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/base/json.h"

namespace blockchain {

namespace {

// What one call reads against: the handle and the snapshot's height.
struct Snapshot {
  BlockChain& bc;
  // The greatest height an answer may reflect: the tip's, or every height before the chain
  // is loaded.
  uint32_t top = kLatestHeight;

  // Lowers a requested height to the snapshot's: with top 100, a request for 150 is answered as of
  // 100 and one for 90 as of 90.
  uint32_t Clamp(uint32_t h) const { return std::min(h, top); }
};

using Answer = brova::Result<std::string>;
using Handler = Answer (*)(const Snapshot& at, std::string_view input);

template <class T>
brova::Result<T> Input(std::string_view input) {
  return brova::json::Decode<T>(input);
}

template <class T>
Answer Json(const T& value) {
  return brova::json::Encode(value);
}

// The JSON text for "nothing found", a successful answer, so that callers can tell an absent
// record from a failed call.
Answer Null() { return std::string("null"); }

// Keeps three outcomes apart: a failed lookup is an error, a missing row is null, and a found row
// is sent as the bytes NodeToBytes makes of it rather than as separate JSON fields.
Answer RowAnswer(const brova::Result<NodePtr>& row) {
  if (!row) return brova::Fail(row.error());
  if (*row == nullptr) return Null();
  return Json(NodeToBytes(row->get()));
}

// The value comes from the caller's input and need not be a declared usage, so handlers check it
// before passing it on: 0 to 2 pass, -1 and 3 are refused.
bool UsageOK(ROUsage u) {
  const auto v = static_cast<int32_t>(u);
  return v >= 0 && v <= 2;
}

// A local operation's result as the answer: its error, else its value as JSON.
template <class T>
Answer JsonOf(const brova::Result<T>& r) {
  if (!r) return brova::Fail(r.error());
  return Json(*r);
}

Answer NAt(const Snapshot&, std::string_view input) {
  auto in = Input<callNatIn>(input);
  if (!in) return brova::Fail(in.error());
  // Only the three known periods get through to natLocal; any other P is answered with an error.
  if (in->P != kIPPeriodA && in->P != kIPPeriodB && in->P != kDIDPeriod) {
    return brova::Fail(brova::Errorf("nAt: bad prime %d", in->P));
  }
  return Json(natLocal(in->H, in->P));
}

// Shares its input type with ChooseNewNode but uses only H; the usage in U is neither checked nor
// passed on.
Answer WQAt(const Snapshot& at, std::string_view input) {
  auto in = Input<callChooseIn>(input);
  if (!in) return brova::Fail(in.error());
  return JsonOf(wqAtLocal(at.bc, in->H));
}

Answer ROSet(const Snapshot&, std::string_view input) {
  auto in = Input<callROIn>(input);
  if (!in) return brova::Fail(in.error());
  if (!UsageOK(in->U)) {
    return brova::Fail(brova::Errorf("ROSet: bad usage %d", static_cast<int32_t>(in->U)));
  }
  // Bounds the caller-supplied hash before roSetLocal sees it; a length of exactly kMaxRoHash is
  // still accepted.
  if (in->RoHash.size() > kMaxRoHash) {
    return brova::Fail(brova::Error::New("ROSet: block hash too long"));
  }
  return JsonOf(roSetLocal(in->H, in->U, ByteView(in->RoHash)));
}

Answer NameOf(const Snapshot&, std::string_view input) {
  auto name = Input<std::string>(input);
  if (!name) return brova::Fail(name.error());
  std::optional<NameRec> rec = nameOfLocal(*name);
  if (!rec) return Null();
  return Json(*rec);
}

Answer PKAsOf(const Snapshot& at, std::string_view input) {
  auto in = Input<callAsOfIn>(input);
  if (!in) return brova::Fail(in.error());
  return RowAnswer(pkAsOfLocal(in->ID, at.Clamp(in->H)));
}

Answer AddrOf(const Snapshot&, std::string_view input) {
  auto did = Input<std::string>(input);
  if (!did) return brova::Fail(did.error());
  return Json(addrOfLocal(*did));
}

// The input is not decoded, so malformed text gets the same answer as an empty one. FullSeeds
// works the same way.
Answer IPList(const Snapshot&, std::string_view) { return Json(ipListLocal()); }

Answer NamesOf(const Snapshot& at, std::string_view input) {
  auto did = Input<std::string>(input);
  if (!did) return brova::Fail(did.error());
  brova::Result<NodePtr> row = pkAsOfLocal(*did, at.top);
  // A failed lookup and a missing row both reach NamesOfRow as a null pointer, so the answer does
  // not show which of the two it was.
  return Json(NamesOfRow(row ? row->get() : nullptr));
}

Answer IPStatus(const Snapshot&, std::string_view input) {
  auto in = Input<callIPIn>(input);
  if (!in) return brova::Fail(in.error());
  callIPStatusOut out = ipStatusLocal(in->IP, in->N);
  // Cleared before encoding, so whatever ipStatusLocal leaves in N does not reach the caller.
  out.N = 0;
  return Json(out);
}

Answer PKLastCB(const Snapshot&, std::string_view input) {
  auto did = Input<std::string>(input);
  if (!did) return brova::Fail(did.error());
  return Json(pkLastCBLocal(*did));
}

Answer FullSeeds(const Snapshot&, std::string_view) { return Json(fullSeedsLocal()); }

Answer GetPKById(const Snapshot& at, std::string_view input) {
  auto did = Input<std::string>(input);
  if (!did) return brova::Fail(did.error());
  return RowAnswer(pkAsOfLocal(*did, at.top));
}

Answer PKRegHeight(const Snapshot& at, std::string_view input) {
  auto did = Input<std::string>(input);
  if (!did) return brova::Fail(did.error());
  brova::Result<NodePtr> row = pkAsOfLocal(*did, at.top);
  if (!row) return brova::Fail(row.error());
  callPKRegOut out;
  // An unknown DID is answered with a record whose OK was not set here, not with null. Callers
  // must look at OK before using Reg.
  if (*row != nullptr) {
    out.Reg = (*row)->RegHeight;
    out.OK = true;
  }
  return Json(out);
}

Answer ReadHeight(const Snapshot& at, std::string_view input) {
  auto h = Input<uint32_t>(input);
  if (!h) return brova::Fail(h.error());
  // A block being appended is stored before it is the tip: it is not answered before then.
  if (*h > at.top) return Null();
  // Counted before the store is read, so a height with no stored block counts too, while one above
  // the snapshot does not.
  BlockReads.fetch_add(1);
  brova::Result<std::optional<Bytes>> bytes = blockGet(at.bc, *h);
  // The row is decoded only as a test, and the stored bytes themselves are sent. A read error, an
  // absent block and bytes that do not decode are all answered with null.
  if (!bytes || !*bytes || !deserializeBlockRow(**bytes)) return Null();
  return Json(**bytes);
}

Answer MatchAddress(const Snapshot& at, std::string_view input) {
  auto q = Input<std::string>(input);
  if (!q) return brova::Fail(q.error());
  return Json(matchAddressLocal(at.bc, *q));
}

Answer ChooseNewNode(const Snapshot& at, std::string_view input) {
  auto in = Input<callChooseIn>(input);
  if (!in) return brova::Fail(in.error());
  if (!UsageOK(in->U)) {
    return brova::Fail(brova::Errorf("ChooseNewNode: bad usage %d", static_cast<int32_t>(in->U)));
  }
  return JsonOf(chooseNewNodeLocal(at.bc, in->H, in->U));
}

Answer ConnectorPick(const Snapshot& at, std::string_view input) {
  auto in = Input<callPickIn>(input);
  if (!in) return brova::Fail(in.error());
  const std::set<std::string> taken(in->Taken.begin(), in->Taken.end());
  brova::Result<std::shared_ptr<Node>> row = connectorPickLocal(at.bc, in->Center, in->H, taken);
  if (!row) return brova::Fail(row.error());
  return Json(NodeToBytes(row->get()));
}

// Takes the same input type as IPStatus, but reads ID where that one reads N.
Answer IPHeldByOther(const Snapshot&, std::string_view input) {
  auto in = Input<callIPIn>(input);
  if (!in) return brova::Fail(in.error());
  return Json(ipHeldByOtherLocal(in->IP, in->ID));
}

Answer ShortestUnique(const Snapshot&, std::string_view input) {
  auto did = Input<std::string>(input);
  if (!did) return brova::Fail(did.error());
  return Json(shortestUniqueLocal(*did));
}

// Built on first use and not changed afterwards, so concurrent calls can search it without a lock.
// The string_view keys point at literals, which live as long as the program. A key is the name
// callers send and may differ from its handler's, as "Read_Height" does; changing a key breaks its
// callers.
const std::unordered_map<std::string_view, Handler>& Table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"nAt", NAt},
      {"WQAt", WQAt},
      {"ROSet", ROSet},
      {"NameOf", NameOf},
      {"PKAsOf", PKAsOf},
      {"AddrOf", AddrOf},
      {"IPList", IPList},
      {"NamesOf", NamesOf},
      {"IPStatus", IPStatus},
      {"PKLastCB", PKLastCB},
      {"FullSeeds", FullSeeds},
      {"GetPKById", GetPKById},
      {"PKRegHeight", PKRegHeight},
      {"Read_Height", ReadHeight},
      {"MatchAddress", MatchAddress},
      {"ChooseNewNode", ChooseNewNode},
      {"ConnectorPick", ConnectorPick},
      {"IPHeldByOther", IPHeldByOther},
      {"ShortestUnique", ShortestUnique},
  };
  return table;
}

}  // namespace

brova::Result<CallAnswer> CallAtTip(BlockChain& bc, std::string_view name, std::string_view input) {
  const auto& table = Table();
  auto it = table.find(name);
  if (it == table.end()) return brova::Fail(brova::Errorf("unknown function %q", name));
  CallAnswer out;
  // The tip is read before the handler runs and returned with the answer, so a caller knows which
  // block the height limit came from even if the tip moves meanwhile. Without a tip, `top` keeps
  // its default and sets no lower limit.
  out.tip = GetLatest(bc);
  Snapshot at{bc};
  if (out.tip != nullptr) at.top = out.tip->Head().Height;
  Answer json = it->second(at, input);
  if (!json) return brova::Fail(json.error());
  out.json = std::move(*json);
  return out;
}

brova::Result<std::string> Call(BlockChain& bc, std::string_view name, std::string_view input) {
  brova::Result<CallAnswer> answer = CallAtTip(bc, name, input);
  if (!answer) return brova::Fail(answer.error());
  // Passes on only the JSON; a caller that needs the tip it was read against has to use CallAtTip.
  return std::move(answer->json);
}

}  // namespace blockchain
