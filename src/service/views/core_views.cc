/*
 * Answers queries about blocks, registered nodes, the worker queue and the network clock, building
 * each reply from the chain and the service on the task of the caller. Failures travel in two
 * ways: most functions return a failed result, while Page and ListWorkerQueue return a normal
 * reply with its Error text set, so a caller must look at both. Several replies hold parallel
 * lists matched by index, which must grow together.
 */
#include "service/views/core_views.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/handle/named_call.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_walk.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/views/views_layer.h"

namespace service {

namespace {

brova::Error NoChainYet() { return brova::Error::New("no chain yet"); }

}  // namespace

brova::Result<blockchain::BlockPtr> GetLatestBlock(ViewsLayer& s, const api::BlockLatestRequest&) {
  blockchain::BlockPtr tip = s.Latest();
  // A built service always has a tip; should that ever fail, the caller hears it and the
  // node goes on.
  if (!tip) return brova::Fail(brova::Error::New("Blockchain has not been actived"));
  return tip;
}

brova::Result<blockchain::BlockPtr> GetBlockByID(ViewsLayer& s, const api::BlockByIDRequest& r) {
  blockchain::BlockPtr tip = s.Latest();
  if (!tip) return brova::Fail(NoChainYet());
  // The tip is known to every node, a DB-less client too.
  if (blockchain::BlockHash(tip->Head()) == r.Value) return tip;
  const std::optional<uint32_t> h =
      blockchain::HeightOfHash(*s.chain, brova::ByteView(r.Value.data(), r.Value.size()));
  // A hash the index does not know leaves b null, so unknown, unreadable and replaced blocks all
  // end in the same error.
  blockchain::BlockPtr b = h ? blockchain::Read_Height(*s.chain, *h) : nullptr;
  // The index names the height; the block read there must still be the one asked for.
  if (!b || blockchain::BlockHash(b->Head()) != r.Value) {
    return brova::Fail(brova::Errorf("no block %s here", r.Value.String()));
  }
  return b;
}

brova::Result<blockchain::BlockPtr> GetBlockByIndex(ViewsLayer& s,
                                                    const api::BlockByIndexRequest& r) {
  blockchain::BlockPtr tip = s.Latest();
  if (!tip) return brova::Fail(NoChainYet());
  const uint32_t latest = tip->Head().Height;
  // Kept apart from the read failure below, so the caller can tell a height not reached yet from a
  // block this node cannot read.
  if (r.Value > latest) {
    return brova::Fail(brova::Errorf("no H_%d yet: the latest is H_%d", r.Value, latest));
  }
  blockchain::BlockPtr b = blockchain::Read_Height(*s.chain, r.Value);
  if (!b) return brova::Fail(brova::Errorf("H_%d not readable on this node", r.Value));
  return b;
}

// Returns blocks newest first, with page 1 starting at the tip. A block that cannot be read ends
// the page: the reply keeps the blocks gathered so far and names the height in Error.
brova::Result<std::shared_ptr<api::PageReply>> Page(ViewsLayer& s, const api::PageRequest& r) {
  auto reply = std::make_shared<api::PageReply>();
  // The reply carries the capped size, so a caller that asked for more can see the page length
  // really used.
  const uint32_t size = std::min(r.Size, kPageMaxBlocks);
  reply->PageRequest = {.Current = r.Current, .Size = size};
  const uint32_t latest = s.GetLatestBlockHeight();
  reply->Total = latest;
  // The product wraps as the page arithmetic of every other node does.
  const int64_t end = int64_t{latest} - int64_t{static_cast<uint32_t>(r.Current * size)};
  // The page covers the heights above end up to start. With latest 95 and size 10, page 1 has end
  // 85 and runs from 95 down to 86; page 10 has end -5 and start 5, and the h > 0 test cuts it to
  // 5 down to 1.
  const int64_t start = end + size;
  for (int64_t h = start; h > 0 && h > end; --h) {
    // When the product is 0, start lies above latest and can pass the 32-bit range; a plain cast
    // would then wrap to a low height and return the wrong block.
    blockchain::BlockPtr b =
        h <= int64_t{UINT32_MAX} ? blockchain::Read_Height(*s.chain, static_cast<uint32_t>(h))
                                 : nullptr;
    if (!b) {
      brova::log::Lvl5("Page: Read_Height==nil");
      reply->Error = brova::Sprintf("No such block at height %d", h);
      return reply;
    }
    reply->Blocks.push_back(*b);
  }
  return reply;
}

// Type selects the one value put into Data; "mydn" succeeds with Data left unset, and an address
// that cannot be observed fails the whole call.
brova::Result<std::shared_ptr<api::MyDataReply>> GetMyData(ViewsLayer& s,
                                                           const api::MyDataRequest& r) {
  auto reply = std::make_shared<api::MyDataReply>();
  if (r.Type == "mydn") {
    // The node keeps no DN text.
  } else if (r.Type == "myip") {
    brova::Result<std::string> addr = s.topology->observedAddr();
    if (!addr) return brova::Fail(addr.error());
    reply->Data = std::move(*addr);
  } else if (r.Type == "online") {
    reply->Data = s.topology->goOnline();
  } else if (r.Type == "whoami") {
    reply->Data = s.NodeID();
  } else {
    // An answer of neither kind would leave the caller waiting: it hears why instead.
    brova::Error err = brova::Errorf("Invalid type: %s", r.Type);
    brova::log::Lvl5(err.Message());
    return brova::Fail(std::move(err));
  }
  return reply;
}

// Nodes, Wallets and Seen share one index, as do OCNodes and OCSeen. The second pair lists the
// connectors of the walked nodes that the walk itself did not return.
brova::Result<std::shared_ptr<api::NodeIDReply>> ListNode(ViewsLayer& s,
                                                          const api::NodeIDRequest& r) {
  auto reply = std::make_shared<api::NodeIDReply>();
  const uint32_t latest = s.GetLatestBlockHeight();
  const std::string self = s.NodeID();
  // The walk holds a read transaction per leaf: collect first, ask the wallets after.
  std::vector<std::pair<std::string, uint32_t>> listed;  // DID, last clock-block height
  brova::Error err = blockchain::PKRange(r.I, r.J, [&](const blockchain::Node& row, uint32_t cb) {
    reply->Nodes.push_back(row.Format());
    listed.emplace_back(row.ID, cb);
    return brova::Error();
  });
  if (err) return brova::Fail(std::move(err));
  for (const auto& [did, cb] : listed) {
    const int64_t balance = walletOf(s, did).first;
    // The wallet list is unsigned, so a negative balance is shown as 0; a bare cast would turn -5
    // into a number near 2^64.
    reply->Wallets.push_back(balance > 0 ? static_cast<uint64_t>(balance) : 0);
    // This node counts itself as seen at the tip, whatever its last clock block.
    reply->Seen.push_back(did == self ? latest : cb);
  }

  std::vector<blockchain::Node> rows;
  std::set<std::string, std::less<>> collected;
  for (const std::string& text : reply->Nodes) {
    brova::Result<blockchain::Node> row = blockchain::NodeDeformat(text);
    if (!row) continue;
    // All walked DIDs must be in the set before connectors are followed, or a node listed later in
    // the walk would also appear among the OCNodes.
    collected.insert(row->ID);
    rows.push_back(std::move(*row));
  }
  for (const blockchain::Node& row : rows) {
    if (!row.Connectors) continue;
    for (const std::string& entry : *row.Connectors) {
      std::string id = blockchain::ColEntryID(entry);
      // The insert both tests and marks: a connector named by several nodes is looked up once, and
      // one whose lookup fails is not tried again.
      if (id.empty() || !collected.insert(id).second) continue;
      brova::Result<blockchain::NodePtr> oc = blockchain::GetPKById(*s.chain, id);
      if (!oc || !*oc) continue;
      reply->OCNodes.push_back((*oc)->Format());
      reply->OCSeen.push_back(blockchain::PKLastCB(*s.chain, id));
    }
  }
  reply->Latest = latest;
  return reply;
}

brova::Result<std::shared_ptr<api::WorkerQueueReply>> ListWorkerQueue(
    ViewsLayer& s, const api::WorkerQueueRequest& r) {
  auto reply = std::make_shared<api::WorkerQueueReply>();
  brova::Result<blockchain::DIDList> ids =
      blockchain::ChooseNewNode(*s.chain, r.Height, blockchain::ROUsage::kWorkerQueue);
  if (!ids) {
    reply->Error = brova::Sprintf("ListWorkerQueue: ChooseNewNode H_%d: %v", r.Height, ids.error());
    return reply;
  }
  for (const std::string& id : *ids) {
    reply->WorkerElems.push_back(blockchain::WorkerPair{.PK = id});
    brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, id);
    // A member without a readable row still gets an empty address, which keeps Addrs in step with
    // WorkerElems.
    reply->Addrs.push_back(row && *row ? (*row)->UDPAddr() : std::string());
  }
  return reply;
}

brova::Result<std::shared_ptr<api::LiveWQReply>> ListLiveWorkerQueue(ViewsLayer& s,
                                                                     const api::LiveWQRequest&) {
  auto reply = std::make_shared<api::LiveWQReply>();
  const blockchain::WorkerQueueSnapshot q = blockchain::SnapshotWorkerQueue(*s.chain);
  for (size_t i = 0; i < q.rows.size(); ++i) {
    // Row 3 stands for the snapshot's own height: with q.height 100, row 0 is 97 and row 4 is 101.
    // Near the start the signed result can fall below zero, as with q.height 2 and row 0, and is
    // reported as 0.
    const int64_t h = int64_t{q.height} + static_cast<int64_t>(i) - 3;
    for (size_t j = 0; j < q.rows[i].size(); ++j) {
      const std::string& pk = q.rows[i][j].PK;
      reply->Members.push_back(api::LiveWQMember{
          .SlotIndex = static_cast<uint32_t>(i),
          .Height = h > 0 ? static_cast<uint32_t>(h) : 0,
          .IsCenter = j == 0,
          .PK = pk,
          .IPPort = blockchain::AddrOf(*s.chain, pk),
      });
    }
  }
  return reply;
}

brova::Result<std::shared_ptr<api::CNTPReply>> CNTP(ViewsLayer& s, const api::CNTPRequest&) {
  auto reply = std::make_shared<api::CNTPReply>();
  reply->Ns = s.netClock.cbTimestamp();
  return reply;
}

}  // namespace service
