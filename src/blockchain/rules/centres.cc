/*
 * Keeps the lists of centre entries, texts of the form id@host:port|height, and picks connectors
 * for a centre. centersMirror turns the connectors named by a block's nodes around: a node that
 * names c gets an entry in c's list, and loses it when it no longer names c. It reads the registry
 * as it stood before the block, collects additions and drops per DID, prunes the old lists by age
 * and then merges the changes in. ConnectorPick is separate: it draws a set of DIDs for a height
 * and returns the row of the first usable one.
 */
#include "blockchain/rules/centres.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "blockchain/handle/named_call.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/network_data.h"
#include "blockchain/registry/block_rows.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/population.h"
#include "brova/base/format.h"
#include "utils/short_form.h"

namespace blockchain {

// Id x, host h, port 80 and height 7 give "x@h:80|7". Without a host the port is left out too,
// giving "x|7". centerEntryHeight reads the height back, so the two must agree on the bar.
std::string FormatColEntry(std::string_view id, std::string_view host, std::string_view port,
                           uint32_t h) {
  std::string out(id);
  if (!host.empty()) {
    out += '@';
    // A colon in the host means IPv6; the brackets keep its colons apart from the one before the
    // port.
    if (host.find(':') != std::string_view::npos) {
      out += '[';
      out += host;
      out += ']';
    } else {
      out += host;
    }
    out += ':';
    out += port;
  }
  out += '|';
  out += std::to_string(h);
  return out;
}

// Takes the number after the last bar, which must be plain decimal digits to the end: "x|7" gives
// 7, while "x", "x|", "x|7a", "x|-1" and a number above 4294967295 give nothing.
std::optional<uint32_t> centerEntryHeight(std::string_view entry) {
  const size_t bar = entry.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view digits = entry.substr(bar + 1);
  uint32_t h = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), h, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return h;
}

// Gives a host only when it is a literal IP. A host name or a null node gives "", and
// FormatColEntry then writes an entry without host and port.
std::string ColHost(const Node* node) {
  if (node == nullptr) return "";
  std::string host = ipOf(node->Address);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return host;
  }
  return "";
}

// Replaces by id, not by whole text, and the new entry goes to the end: [a|1, b|2] with a|5
// becomes [b|2, a|5]. The order therefore shows which entry was renewed last.
std::vector<std::string> UpsertCenter(const std::vector<std::string>& list, const std::string& entry) {
  const std::string id = ColEntryID(entry);
  std::vector<std::string> out;
  out.reserve(list.size() + 1);
  for (const std::string& e : list) {
    if (ColEntryID(e) != id) out.push_back(e);
  }
  out.push_back(entry);
  return out;
}

std::vector<std::string> DropCenter(const std::vector<std::string>& list, std::string_view centre) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    if (ColEntryID(e) != centre) out.push_back(e);
  }
  return out;
}

namespace {

// The list after UpsertCenter of each addition in turn and then DropCenter of each drop, in
// one pass: the entries of DIDs neither added nor dropped, in order, then each addition that
// no later one of its DID replaces, unless its DID is dropped.
std::vector<std::string> Merged(std::vector<std::string> list, const std::vector<std::string>& adds,
                                const std::vector<std::string>& drops) {
  // With nothing to add or drop, the list goes back as it came, without parsing an id.
  if (adds.empty() && drops.empty()) return list;
  std::vector<std::string> add_ids;
  add_ids.reserve(adds.size());
  for (const std::string& e : adds) add_ids.push_back(ColEntryID(e));
  const auto added = [&](std::string_view id) {
    return std::find(add_ids.begin(), add_ids.end(), id) != add_ids.end();
  };
  const auto dropped = [&](std::string_view id) {
    return std::find(drops.begin(), drops.end(), id) != drops.end();
  };
  std::vector<std::string> out;
  out.reserve(list.size() + adds.size());
  for (std::string& e : list) {
    const std::string id = ColEntryID(e);
    if (!added(id) && !dropped(id)) out.push_back(std::move(e));
  }
  for (size_t k = 0; k < adds.size(); ++k) {
    const std::string& id = add_ids[k];
    // For additions a|3, a|5, b|4 and a drop of b, a|3 gives way to the later a|5 and b|4 is left
    // out, so only a|5 is appended. A drop wins over an addition of the same DID.
    if (std::find(add_ids.begin() + static_cast<std::ptrdiff_t>(k) + 1, add_ids.end(), id) != add_ids.end()) continue;
    if (!dropped(id)) out.push_back(adds[k]);
  }
  return out;
}

}  // namespace

std::vector<std::string> PruneCenters(BlockChain& bc, const std::vector<std::string>& list,
                                      uint32_t tip) {
  // The entries of one list share a few heights: each one's star cell is looked up once.
  constexpr size_t kKept = 16;
  std::pair<uint32_t, uint32_t> seen[kKept];
  size_t n = 0;
  return PruneCentersBy(list, tip, [&](uint32_t h) {
    for (size_t i = 0; i < n; ++i) {
      if (seen[i].first == h) return seen[i].second;
    }
    const uint32_t star = ServerStar(bc, h);
    // Once 16 heights are kept, further ones are looked up each time they occur; the result is the
    // same, only slower.
    if (n < kKept) seen[n++] = {h, star};
    return star;
  });
}

// An entry made at 100 whose star value is 3 lives through height 100 + 3 * kCentreLifePerStar,
// that height included. An entry without a readable height has no lifetime to measure and is
// dropped.
std::vector<std::string> PruneCentersBy(const std::vector<std::string>& list, uint32_t tip,
                                        const std::function<uint32_t(uint32_t)>& star_at) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    std::optional<uint32_t> h = centerEntryHeight(e);
    if (!h) continue;
    const uint32_t until = *h + star_at(*h) * kCentreLifePerStar;
    if (tip <= until) out.push_back(e);
  }
  return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> centersMirror(BlockChain& bc,
                                                                               const Payload* payload,
                                                                               uint32_t h) {
  // These rows serve this one call; a caller that already holds the block's rows passes them to
  // the other overload.
  BlockRows rows(h);
  return centersMirror(bc, payload, h, rows);
}

std::optional<std::map<std::string, std::vector<std::string>>> centersMirror(BlockChain& bc,
                                                                               const Payload* payload,
                                                                               uint32_t h,
                                                                               BlockRows& rows) {
  // No payload gives no answer at all, unlike a payload without usable nodes, which gives an empty
  // map.
  if (payload == nullptr) return std::nullopt;
  // The registry as it stood before the block: as of h - 1 (as of 0 for the genesis block).
  // A row that cannot be read counts as missing.
  struct Prior {
    BlockRows& rows;
    uint32_t h;
    const Node* Get(const std::string& did) { return h == 0 ? rows.At(did) : rows.Before(did); }
  } before{rows, h};

  std::unordered_map<std::string, const Node*> in_payload;
  for (const Node& n : payload->Nodes) {
    // The pointers lead into the payload, which must outlive the map. If an ID occurs twice, the
    // last node counts.
    if (!n.ID.empty()) in_payload[n.ID] = &n;
  }
  // Every row this reads, read up front, several leaves at once: the payload's DIDs and the
  // connectors they name, then the connectors their rows named before.
  std::vector<std::string> wanted;
  for (const Node& n : payload->Nodes) {
    if (n.ID.empty()) continue;
    wanted.push_back(n.ID);
    for (const std::string& e : n.Connectors.value_or(std::vector<std::string>{})) {
      if (std::string c = ColEntryID(e); !c.empty()) wanted.push_back(std::move(c));
    }
  }
  rows.Prefetch(wanted);
  wanted.clear();
  // The earlier connectors are known only from the prior rows, so this second round has to follow
  // the first.
  for (const Node& n : payload->Nodes) {
    if (n.ID.empty()) continue;
    if (const Node* was = before.Get(n.ID); was != nullptr && was->Connectors) {
      for (const std::string& e : *was->Connectors) {
        if (std::string c = ColEntryID(e); !c.empty()) wanted.push_back(std::move(c));
      }
    }
  }
  rows.Prefetch(wanted);
  // A node's status in this block goes before its registry row, since the block may be what
  // changes it. A DID found in neither counts as not full.
  auto is_full = [&](const std::string& did) {
    if (auto it = in_payload.find(did); it != in_payload.end()) return it->second->IsFull;
    const Node* row = before.Get(did);
    return row != nullptr && row->IsFull;
  };

  std::map<std::string, std::vector<std::string>> additions;
  std::map<std::string, std::vector<std::string>> drops;
  std::vector<std::string> answer_for;
  for (const Node& n : payload->Nodes) {
    if (n.ID.empty()) continue;
    // Nodes of the payload get an answer even when nobody adds or drops them, so that their own
    // lists are pruned as well.
    answer_for.push_back(n.ID);
    std::vector<std::string> old;
    if (const Node* was = before.Get(n.ID); was != nullptr && was->Connectors) {
      for (const std::string& e : *was->Connectors) {
        std::string c = ColEntryID(e);
        if (!c.empty() && c != n.ID) old.push_back(std::move(c));
      }
    }
    std::unordered_set<std::string> seen;
    const std::string host = ColHost(&n);
    // If the prior row named a and b and the node now names b and c, then b and c get an addition
    // and a gets a drop. The addition for b renews its entry with the present host and port. A
    // node without Connectors leaves `seen` empty, so its earlier connectors all get a drop.
    if (n.Connectors) {
      for (const std::string& e : *n.Connectors) {
        std::string c = ColEntryID(e);
        if (c.empty() || c == n.ID || seen.contains(c)) continue;
        seen.insert(c);
        // The height written in the connector entry is carried over; an entry without one counts
        // from this block.
        const uint32_t at = centerEntryHeight(e).value_or(h);
        const std::string_view port = n.IsFull && is_full(c) ? kFullToFullPort : kSessionPort;
        additions[c].push_back(FormatColEntry(n.ID, host, port, at));
      }
    }
    for (const std::string& c : old) {
      if (!seen.contains(c)) drops[c].push_back(n.ID);
    }
  }
  for (const auto& [did, _] : additions) answer_for.push_back(did);
  for (const auto& [did, _] : drops) answer_for.push_back(did);

  static const std::vector<std::string> kNone;
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& did : answer_for) {
    // A DID may be in the payload and also gain or lose entries; its first turn already took all
    // of that into account.
    if (out.contains(did)) continue;
    const Node* row = before.Get(did);
    const auto add = additions.find(did);
    const auto drop = drops.find(did);
    // Pruning comes before merging, so it touches the old entries alone: an addition made in this
    // block stays, whatever its height.
    out.emplace(did, Merged(PruneCenters(bc, row != nullptr ? row->Centers : kNone, h),
                            add != additions.end() ? add->second : kNone,
                            drop != drops.end() ? drop->second : kNone));
  }
  return out;
}

Node GenesisPickRow() {
  Node row;
  row.ID = Genesis_NodeID();
  row.IsFull = true;
  row.Address = std::string(GenesisAddress());
  row.RegHeight = 0;
  // Makes the list present but empty, which is not the same as a row without one.
  row.Connectors.emplace();
  return row;
}

brova::Result<std::shared_ptr<Node>> connectorPickLocal(BlockChain& bc, std::string_view centre,
                                                        uint32_t h,
                                                        const std::set<std::string>& taken) {
  brova::Result<NodePtr> own = pkAsOfLocal(centre, kLatestHeight);
  // A failed read and a missing row end in the same error; without the centre's row its kind of
  // draw is unknown.
  if (!own || *own == nullptr) {
    return brova::Fail(
        brova::Errorf("%s not in the PKDB for its connector question", utils::Short(centre)));
  }
  const ROUsage usage = (*own)->IsFull ? ROUsage::kStarCellFull : ROUsage::kStarCellClient;
  brova::Result<DIDList> cell = chooseNewNodeLocal(bc, h, usage);
  if (!cell) return brova::Fail(cell.error());
  const std::string self = (*own)->ID;
  for (const std::string& did : *cell) {
    // The centre is compared both as given and by the ID in its row, so it is not picked as its
    // own connector if the two texts differ.
    if (did == self || did == centre || taken.contains(did)) continue;
    // The genesis node is answered from fixed values before the registry is asked, so this pick
    // does not depend on its stored row.
    if (did == Genesis_NodeID()) return std::make_shared<Node>(GenesisPickRow());
    brova::Result<NodePtr> row = pkAsOfLocal(did, kLatestHeight);
    if (!row || *row == nullptr) {
      // A drawn DID without a readable row is an error rather than a reason to try the next one,
      // which would quietly change the outcome of the draw.
      return brova::Fail(brova::Errorf("H_%d: drawn %s not in the PKDB", h, utils::Short(did)));
    }
    return *row;
  }
  return brova::Fail(brova::Errorf("no connector for %s at H_%d: its star-cell set %d all taken",
                                   utils::Short(centre), h, cell->size()));
}

brova::Result<std::shared_ptr<Node>> ConnectorPick(BlockChain& bc, std::string_view centre,
                                                   uint32_t h, const std::set<std::string>& taken) {
  if (!NoDB.load()) return connectorPickLocal(bc, centre, h, taken);
  callPickIn in{.Center = std::string(centre), .H = h, .Taken = {taken.begin(), taken.end()}};
  Bytes bytes;
  if (brova::Error err = callInto(bc, "ConnectorPick", in, &bytes)) return brova::Fail(err);
  // An empty answer becomes a null row without an error. The local path returns a row or an error,
  // so callers that may run DB-less must check for null too.
  if (bytes.empty()) return std::shared_ptr<Node>();
  return NodeFromBytes(bytes);
}

}  // namespace blockchain
