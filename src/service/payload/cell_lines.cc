/*
 * Builds two kinds of report text from state the caller passes in, and logs them. cellLine
 * compares the connectors in the node's column with the signers written for a height, and adds up
 * what went to other blocks. cellClaimLine walks a range of heights, matches evidence against the
 * chain's blocks, and sets the resulting counts beside the amounts already worked out in
 * ClaimWork.
 */
#include "service/payload/cell_lines.h"

#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "utils/short_form.h"

namespace service {

namespace {

template <class Map, class Key>
int64_t countOf(const Map* m, const Key& k) {
  if (m == nullptr) return 0;
  const auto it = m->find(k);
  return it == m->end() ? 0 : static_cast<int64_t>(it->second);
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

std::string orNone(const std::vector<std::string>& list) {
  return list.empty() ? "none" : joined(list, " ");
}

std::string cellLine(const CellView& v) {
  std::vector<std::string> col;
  if (v.row != nullptr && v.row->Connectors) {
    for (const std::string& entry : *v.row->Connectors) {
      // Entries that yield no ID are left out, so they count neither as signed nor as missing, nor
      // in the total.
      std::string id = blockchain::ColEntryID(entry);
      if (!id.empty()) col.push_back(std::move(id));
    }
  }
  std::set<std::string> signers;
  if (v.wrote != nullptr) {
    for (const std::string& k : *v.wrote) {
      // Keeps the part after the first bar: "ab|did:x" gives "did:x". A key without a bar is
      // ignored, and the set merges repeated signers.
      const size_t bar = k.find('|');
      if (bar != std::string::npos) signers.insert(k.substr(bar + 1));
    }
  }
  std::vector<std::string> have, miss;
  // Full IDs are compared and shortened only for display. The order of the column is kept in both
  // lists.
  for (const std::string& id : col) (signers.count(id) ? have : miss).push_back(utils::Short(id));
  int64_t losers = 0, lsigs = 0;
  if (v.cand != nullptr) {
    for (const auto& [hash, byOC] : *v.cand) {
      // Two other blocks with 3 and 1 signatures give losers 2 and lsigs 4.
      if (hash == v.won) continue;
      ++losers;
      lsigs += static_cast<int64_t>(byOC.size());
    }
  }
  const std::string centre =
      v.row == nullptr
          ? std::string("center: no column (not registered yet)")
          : brova::Sprintf("center: %d/%d OCs signed won %s (OCs %s; missing %s)",
                           static_cast<int64_t>(have.size()), static_cast<int64_t>(col.size()),
                           utils::Short(brova::HexEncode(v.won)), orNone(have), orNone(miss));
  const int64_t signedN =
      v.signedFor == nullptr ? 0 : static_cast<int64_t>(v.signedFor->size());
  return brova::Sprintf(
      "_CELL_ H:%-6d %s | losers %d block(s), %d sigs dropped | refused notcol %d badoc %d | "
      "as OC: signed for %d centers",
      v.h, centre, losers, lsigs, countOf(v.rej, std::string("notcol")),
      countOf(v.rej, std::string("badoc")), signedN);
}

// The line is passed as an argument, not as the format, so a percent sign inside an ID is printed
// as it is.
void logCell(const CellView& v) { brova::log::Lvlf5("%s", cellLine(v)); }

// Example for heights 10 to 12: block 10 is signed by A twice and by B, block 11 by A, and block
// 12 by nobody. The centre is online 2/3, A shows 2/2 and B shows 1/2, because a connector is
// measured against the online heights, not the whole range.
std::string cellClaimLine(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                          const blockchain::EvidenceByHeight& ev,
                          const std::function<blockchain::BlockPtr(uint32_t)>& blockAt) {
  if (work == nullptr || to < f) return "";
  std::map<std::string, uint32_t> per;
  int64_t online = 0;
  // The 64-bit counter lets the loop end when to is the largest 32-bit height; a 32-bit one would
  // wrap to 0 and go on.
  for (uint64_t x = f; x <= to; ++x) {
    const blockchain::BlockPtr b = blockAt(static_cast<uint32_t>(x));
    if (!b || !b->Header) continue;
    const auto it = ev.find(static_cast<uint32_t>(x));
    if (it == ev.end()) continue;
    const common::Hash hash = blockchain::BlockHash(*b->Header);
    std::set<std::string> counted;
    for (const blockchain::Evidence& e : it->second) {
      // Evidence for another block's hash is passed over, and insert fails on a repeated
      // connector, so it counts once per height.
      if (e.Hash != hash || !counted.insert(e.OC).second) continue;
      ++per[e.OC];
    }
    if (!counted.empty()) ++online;
  }
  // The verdict follows work->Center, not the online count gathered above, which is there for the
  // reader to compare.
  const std::string verdict =
      work->Center != 0
          ? brova::Sprintf("paid for %d heights", work->Center)
          : std::string("not paid (online half the period or less: OCs only if none missing)");
  std::vector<std::string> entries;
  for (const auto& [oc, n] : per) {  // std::map orders the DIDs by their bytes
    // per decides who is listed, so a connector with a share but no matching signature does not
    // appear.
    const auto share = work->OCs.find(oc);
    const std::string shareText =
        share == work->OCs.end() || share->second == 0
            ? std::string("not paid")
            : brova::Sprintf("paid %d.%08d", share->second / 100000000,
                             share->second % 100000000);
    entries.push_back(brova::Sprintf("%s %d/%d %s", utils::Short(oc), n, online, shareText));
  }
  if (entries.empty()) entries.push_back("no OC signed any written block");
  return brova::Sprintf("_CELL_ claim H_%d..H_%d: center online %d/%d → %s | OC %s", f, to,
                        online, static_cast<int64_t>(uint64_t{to} - f + 1), verdict,
                        joined(entries, ", "));
}

void logCellClaim(uint32_t f, uint32_t to, const blockchain::ClaimWork* work,
                  const blockchain::EvidenceByHeight& ev,
                  const std::function<blockchain::BlockPtr(uint32_t)>& blockAt) {
  const std::string line = cellClaimLine(f, to, work, ev, blockAt);
  // An empty line means there was no claim to report, and nothing is logged.
  if (!line.empty()) brova::log::Lvlf5("%s", line);
}

}  // namespace service
