#include "service/payload/kept_replay.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/ledger/popped_filter.h"
#include "blockchain/registry/registry.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "service/payload/payload_layer.h"
#include "service/rows/staged_rows.h"

namespace service {

namespace {

using blockchain::Node;
using blockchain::Payload;
using blockchain::ReplayPos;
using blockchain::ReplayRef;
using blockchain::TX;

// A chunk taking part in one combination.
struct Part {
  KeptStore::Chunk ch;
  std::vector<ReplayRef> all;
  std::vector<size_t> iN, iT, iX;
  std::vector<std::string> omit;
  int refused = 0;
};

std::string RowLabel(const Node& n) { return brova::Sprintf("%.8s", n.ID); }
std::string TXLabel(const TX& tx) { return brova::Sprintf("TX by %.8s", blockchain::TXSigner(tx)); }
std::string NameLabel(const TX& tx) { return brova::Sprintf("name %q", tx.Name); }

brova::Bytes First4(const common::Hash& h) { return brova::Bytes(h.begin(), h.begin() + 4); }

}  // namespace

bool rowLanded(PayloadLayer& s, const Node& n) {
  if (!s.chain) return false;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, n.ID);
  return row && *row && rowHolds(**row, n);
}

std::optional<Payload> replayChunkPayload(PayloadLayer& s, KeptStore& kept,
                                          const blockchain::BlockPtr& latest) {
  if (!latest || !kept.on() || !s.chain) return std::nullopt;
  std::unique_lock lock = kept.lock();
  const uint32_t tipH = latest->Head().Height;
  const uint32_t W = tipH + 3;

  while (kept.chunksLocked() > 0) {
    std::set<std::string> dup;
    std::set<std::string> rowIDs;
    std::map<uint32_t, common::Hash> attested;  // origin heights of the records taken
    std::vector<Part> parts;
    size_t nRec = 0;
    size_t nBytes = 0;
    std::vector<Node> rows;
    std::vector<blockchain::Attr> attrs;
    std::vector<TX> txs;
    std::vector<TX> names;

    for (const KeptStore::Chunk& ch : kept.keptSortedLocked()) {
      if (keptTotal(ch->P.get()) == 0) {
        kept.keptDropLocked(ch->key());
        continue;
      }
      const Payload& p = *ch->P;
      Part pt{ch, chunkRefs(*ch), {}, {}, {}, {}, 0};
      size_t n = 0;
      size_t u = 0;
      // True when the record is taken; else its refusal is noted.
      auto judge = [&](const ReplayRef& r, std::string_view kind, const std::string& recJSON,
                       const std::string& label, bool landed) {
        const std::string key = identKey(r.Pos);
        std::string why;
        if (landed) {
          why = "its hash already landed on the chain (hash(MSG) dedups)";
        } else if (kept.idsLocked().contains(key)) {
          why = brova::Sprintf("its origin H_%d#%d is already on the chain", r.Pos.FromH, r.Pos.Ord);
        } else if (dup.contains(key)) {
          why = brova::Sprintf("the same origin H_%d#%d twice in the payload", r.Pos.FromH,
                               r.Pos.Ord);
        }
        if (why.empty()) {
          dup.insert(key);
          return true;
        }
        ++pt.refused;
        kept.keptOmitAppend(ch.get(), kind, recJSON, why);
        if (pt.omit.size() < 4) pt.omit.push_back(label + ": " + why);
        return false;
      };
      const size_t nr = p.Nodes.size();
      const size_t nt = p.TXs.size();
      for (size_t i = 0; i < nr; ++i) {
        const std::string j = brova::json::Encode(p.Nodes[i]);
        if (judge(pt.all[i], "node", j, RowLabel(p.Nodes[i]), rowLanded(s, p.Nodes[i]))) {
          pt.iN.push_back(i);
          ++n;
          u += j.size();
        }
      }
      for (size_t i = 0; i < nt; ++i) {
        const std::string j = brova::json::Encode(p.TXs[i]);
        if (judge(pt.all[nr + i], "tx", j, TXLabel(p.TXs[i]),
                  blockchain::LandedBelow(*s.chain, p.TXs[i], W))) {
          pt.iT.push_back(i);
          ++n;
          u += j.size();
        }
      }
      for (size_t i = 0; i < p.Names.size(); ++i) {
        const std::string j = brova::json::Encode(p.Names[i]);
        if (judge(pt.all[nr + nt + i], "name", j, NameLabel(p.Names[i]),
                  blockchain::LandedBelow(*s.chain, p.Names[i], W))) {
          pt.iX.push_back(i);
          ++n;
          u += j.size();
        }
      }
      bool clash = false;
      for (size_t i : pt.iN) clash = clash || rowIDs.contains(p.Nodes[i].ID);
      // An origin height the combination already pins to another block hash clashes too: a
      // payload whose references name two blocks at one height fails every node's replay
      // check, and the same combination would be packed again at every round.
      auto pinned = [&](const std::vector<size_t>& taken, size_t offset) {
        for (size_t i : taken) {
          const ReplayPos& pos = pt.all[offset + i].Pos;
          auto it = attested.find(pos.FromH);
          if (it != attested.end() && it->second != pos.Hash) return true;
        }
        return false;
      };
      clash = clash || pinned(pt.iN, 0) || pinned(pt.iT, nr) || pinned(pt.iX, nr + nt);
      if (!parts.empty() &&
          (clash || nRec + n > kReplayMaxRecords || nBytes + u > kReplayMaxBytes)) {
        break;
      }
      for (size_t i : pt.iN) {
        rows.push_back(p.Nodes[i]);
        attrs.push_back(blockchain::AttrOf(&p, static_cast<int64_t>(i)));
        rowIDs.insert(p.Nodes[i].ID);
      }
      for (size_t i : pt.iT) txs.push_back(p.TXs[i]);
      for (size_t i : pt.iX) names.push_back(p.Names[i]);
      for (size_t i : pt.iN) attested.emplace(pt.all[i].Pos.FromH, pt.all[i].Pos.Hash);
      for (size_t i : pt.iT) attested.emplace(pt.all[nr + i].Pos.FromH, pt.all[nr + i].Pos.Hash);
      for (size_t i : pt.iX) {
        attested.emplace(pt.all[nr + nt + i].Pos.FromH, pt.all[nr + nt + i].Pos.Hash);
      }
      parts.push_back(std::move(pt));
      if (!p.Names.empty()) break;
      nRec += n;
      nBytes += u;
    }
    if (parts.empty()) break;

    const blockchain::PoppedVerdicts v =
        blockchain::PoppedFilter(*s.chain, W, rows, attrs, txs, names);
    struct Placed {
      uint32_t kind;
      ReplayPos pos;
      size_t part;
    };
    std::vector<Placed> placedRows, placedTXs, placedNames;
    Payload out;
    size_t ri = 0, ti = 0, xi = 0;
    auto refuse = [&](Part& pt, std::string_view kind, const std::string& recJSON,
                      const std::string& label, const std::string& why) {
      ++pt.refused;
      kept.keptOmitAppend(pt.ch.get(), kind, recJSON, "the bank refuses it: " + why);
      if (pt.omit.size() < 4) pt.omit.push_back(label + ": the bank refuses it: " + why);
    };
    for (size_t k = 0; k < parts.size(); ++k) {
      Part& pt = parts[k];
      const Payload& p = *pt.ch->P;
      const size_t nr = p.Nodes.size();
      const size_t nt = p.TXs.size();
      for (size_t i : pt.iN) {
        const size_t at = ri++;
        if (at < v.rows.size() && v.rows[at]) {
          out.Nodes.push_back(p.Nodes[i]);
          out.Attrs.push_back(attrs[at]);
          placedRows.push_back({blockchain::kReplayRow, pt.all[i].Pos, k});
        } else {
          refuse(pt, "node", brova::json::Encode(p.Nodes[i]), RowLabel(p.Nodes[i]),
                 at < v.rowWhy.size() ? v.rowWhy[at] : "");
        }
      }
      for (size_t i : pt.iT) {
        const size_t at = ti++;
        if (at < v.txs.size() && v.txs[at]) {
          out.TXs.push_back(p.TXs[i]);
          placedTXs.push_back({blockchain::kReplayTX, pt.all[nr + i].Pos, k});
        } else {
          refuse(pt, "tx", brova::json::Encode(p.TXs[i]), TXLabel(p.TXs[i]),
                 at < v.txWhy.size() ? v.txWhy[at] : "");
        }
      }
      for (size_t i : pt.iX) {
        const size_t at = xi++;
        if (at < v.names.size() && v.names[at]) {
          out.Names.push_back(p.Names[i]);
          placedNames.push_back({blockchain::kReplayName, pt.all[nr + nt + i].Pos, k});
        } else {
          refuse(pt, "name", brova::json::Encode(p.Names[i]), NameLabel(p.Names[i]),
                 at < v.nameWhy.size() ? v.nameWhy[at] : "");
        }
      }
    }

    std::vector<std::vector<std::string>> written(parts.size());
    for (const std::vector<Placed>* list : {&placedRows, &placedTXs, &placedNames}) {
      for (size_t i = 0; i < list->size(); ++i) {
        const Placed& pl = (*list)[i];
        out.Replay.push_back({pl.kind, static_cast<uint32_t>(i), pl.pos});
        written[pl.part].push_back(identKey(pl.pos));
      }
    }

    keptRec dropRec;
    for (size_t k = 0; k < parts.size(); ++k) {
      if (!written[k].empty()) continue;
      const std::string key = parts[k].ch->key();
      kept.keptDropLocked(key);
      dropRec.Drop.push_back(key);
      brova::log::Lvlf5(
          "_KEPT_ H:%d chunk from H_%d fully accounted without a write: %d record(s) refused/on "
          "chain",
          tipH, parts[k].ch->FromH, parts[k].refused);
    }
    if (!dropRec.Drop.empty()) kept.keptJournalAppendLocked(dropRec);
    if (out.Replay.empty()) continue;

    for (const ReplayRef& r : out.Replay) {
      auto [it, fresh] = out.Hist.try_emplace(r.Pos.FromH, r.Pos.Hash);
      if (!fresh && it->second != r.Pos.Hash) {
        brova::log::Lvlf5("_KEPT_ H_%d attested twice (%x / %x): the first stands", r.Pos.FromH,
                          First4(it->second), First4(r.Pos.Hash));
      }
    }
    keptRec wantRec;
    std::vector<std::string> writtenChunks;
    for (size_t k = 0; k < parts.size(); ++k) {
      Part& pt = parts[k];
      if (!written[k].empty()) {
        if (written[k] != pt.ch->Want) {
          pt.ch->Want = written[k];
          wantRec.Want[pt.ch->key()] = written[k];
        }
        writtenChunks.push_back(brova::Sprintf("H_%d", pt.ch->FromH));
      }
      if (pt.refused > 0) {
        std::string omit;
        for (const std::string& o : pt.omit) omit += (omit.empty() ? "" : "; ") + o;
        brova::log::Lvlf5(
            "_KEPT_ H:%d write-back from H_%d: %d record(s) not written: %s (evidence: %s)", tipH,
            pt.ch->FromH, pt.refused, omit, KeptStore::keptOmitPath());
      }
    }
    if (!wantRec.Want.empty()) kept.keptJournalAppendLocked(wantRec);
    std::string joined;
    for (const std::string& w : writtenChunks) joined += (joined.empty() ? "" : " ") + w;
    brova::log::Lvlf5(
        "_KEPT_ H:%d writing %d popped chunk(s) %s (%d rows, %d TXs, %d names) into block H_%d — "
        "sequence-preserving combination (%d chunks after)",
        tipH, writtenChunks.size(), joined, out.Nodes.size(), out.TXs.size(), out.Names.size(), W,
        kept.chunksLocked() - writtenChunks.size());
    return out;
  }

  if (kept.chunksLocked() == 0 && kept.idsLocked().empty()) kept.keptSave();
  return std::nullopt;
}

}  // namespace service
