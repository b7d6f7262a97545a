/*
 * Checks that payloads and the blocks around them are well formed, and turns a payload into a
 * transaction list or a line of text. The order checks first index the replay labels by slot, so
 * that the items of each source block, and the unlabelled ones, are ordered as separate groups.
 * The check of the labels themselves is a separate call, and neither check implies the other. The
 * index and the transaction list hold pointers into the payload, which must stay alive and
 * unchanged while they are used.
 */
#include "blockchain/model/payload_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "brova/base/format.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

using brova::Error;
using brova::Errorf;
using utils::Short;

// Slot (kind, index) -> the label that names it; a later label for a slot replaces an
// earlier one.
using Slots = std::map<std::pair<uint32_t, size_t>, const ReplayRef*>;

// A label for a slot that does not exist is stored but never looked up; ReplayCheck is what
// refuses it.
Slots SlotMap(const Payload& p) {
  Slots slots;
  for (const ReplayRef& r : p.Replay) slots[{r.Kind, r.Index}] = &r;
  return slots;
}

const ReplayRef* LabelOf(const Slots& slots, uint32_t kind, size_t i) {
  auto it = slots.find({kind, i});
  return it == slots.end() ? nullptr : it->second;
}

// The replay group of a slot: the source block's hash bytes, or "" for fresh items.
std::string GroupOf(const Slots& slots, uint32_t kind, size_t i) {
  // Fresh items all share the empty key, which the bytes of a hash cannot equal.
  const ReplayRef* r = LabelOf(slots, kind, i);
  if (r == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(r->Pos.Hash.data()), r->Pos.Hash.size());
}

std::string HashKey(const common::Hash& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The view borrows h, so the hash of a temporary may be used only within the same full expression,
// as OrgLine does.
ByteView Head3(const common::Hash& h) { return ByteView(h.data(), 3); }

bool IsZero(const common::Hash& h) {
  return std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; });
}

bool HashLess(const common::Hash& a, const common::Hash& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Order is required only within a group: DIDs a (block X), b (fresh), c (block X) pass, while a,
// c, b in one group fail. The kind of a DID and the ban on repeats hold across all groups.
Error RowSection(const Payload& p, const Slots& slots) {
  std::map<std::string, Attr> kinds;
  std::set<std::pair<std::string, std::string>> seen;
  struct Last {
    std::string did;
    common::Hash hash;
  };
  std::map<std::string, Last> last;  // by group

  for (size_t i = 0; i < p.Nodes.size(); ++i) {
    const Node& row = p.Nodes[i];
    // Rows without an ID enter no set and do not move the last row of their group.
    if (row.ID.empty()) continue;
    const Attr code = AttrOf(&p, static_cast<int64_t>(i));

    auto [kind, fresh] = kinds.try_emplace(row.ID, code);
    if (!fresh && kind->second != code) {
      return Errorf("rows: DID %s in two kinds (%v, %v)", Short(row.ID),
                    AttrString(kind->second), AttrString(code));
    }

    const common::Hash h = RowItemHash(&row);
    if (!seen.emplace(row.ID, HashKey(h)).second) {
      return Errorf("rows: the same MSG by %s twice", Short(row.ID));
    }

    const std::string group = GroupOf(slots, kReplayRow, i);
    auto it = last.find(group);
    if (it != last.end()) {
      const Last& q = it->second;
      const int c = row.ID.compare(q.did);
      // An equal hash is refused as well, so the order within a group is strict.
      if (c < 0 || (c == 0 && !HashLess(q.hash, h))) {
        return Errorf("rows: %s/%x after %s/%x — not in (DID, hash) order", Short(row.ID),
                      Head3(h), Short(q.did), Head3(q.hash));
      }
      it->second = Last{row.ID, h};
    } else {
      last.emplace(group, Last{row.ID, h});
    }
  }
  return {};
}

// Works like RowSection, with the requester that who returns in place of the DID. Repeats are
// found by BlockHash, which leaves out the Signature, so one transaction signed twice counts as
// the same.
Error TXSection(std::string_view word, const std::vector<TX>& list, uint32_t kind,
                const Slots& slots, uint32_t height, const RequesterFn& who) {
  std::set<std::string> seen;
  struct Last {
    std::string requester;
    common::Hash hash;
  };
  std::map<std::string, Last> last;  // by group

  for (size_t i = 0; i < list.size(); ++i) {
    std::string r = who(height, list[i]);
    const common::Hash k = BlockHash(list[i]);
    if (!seen.insert(HashKey(k)).second) {
      return Errorf("%s: the same MSG by %s twice", word, Short(r));
    }
    const std::string group = GroupOf(slots, kind, i);
    auto it = last.find(group);
    if (it != last.end()) {
      const Last& a = it->second;
      const int c = r.compare(a.requester);
      if (c < 0 || (c == 0 && HashLess(k, a.hash))) {
        return Errorf("%s: %s after %s — not in (requester, hash) order", word, Short(r),
                      Short(a.requester));
      }
      // r is moved from here, so the messages that print it have to come earlier.
      it->second = Last{std::move(r), k};
    } else {
      last.emplace(group, Last{std::move(r), k});
    }
  }
  return {};
}

// The default stands for names; ReplayCheck turns away kinds above kReplayName before it asks for
// a size.
size_t SectionSize(const Payload& p, uint32_t kind) {
  switch (kind) {
    case kReplayRow:
      return p.Nodes.size();
    case kReplayTX:
      return p.TXs.size();
    default:
      return p.Names.size();
  }
}

}  // namespace

Error Sections(const Payload* p, const RequesterFn& who) {
  if (p == nullptr) return {};
  const Slots slots = SlotMap(*p);
  if (Error err = RowSection(*p, slots)) return err;
  if (Error err = TXSection("txs", p->TXs, kReplayTX, slots, p->Height, who)) return err;
  if (Error err = TXSection("names", p->Names, kReplayName, slots, p->Height, who)) {
    return err;
  }
  // The views point at the Name texts inside the payload, and names are compared byte for byte.
  std::set<std::string_view> names;
  for (const TX& tx : p->Names) {
    if (!names.insert(tx.Name).second) return Errorf("names: %q twice", tx.Name);
  }
  return {};
}

Error ReplayCheck(const Payload* p) {
  if (p == nullptr || (p->Replay.empty() && p->Hist.empty())) return {};
  if (p->Replay.empty()) return Error::New("replay: hist without labels");
  // Each label refers to one height, so more heights than labels means that some height has no
  // label.
  if (p->Hist.size() > p->Replay.size()) {
    return Errorf("replay: %d hist entries for %d labels", p->Hist.size(), p->Replay.size());
  }
  std::set<std::pair<uint32_t, uint32_t>> labelled;
  for (const ReplayRef& r : p->Replay) {
    if (r.Kind > kReplayName) return Errorf("replay: kind %d", r.Kind);
    if (r.Index >= SectionSize(*p, r.Kind)) {
      return Errorf("replay: slot %d/%d out of range", r.Kind, r.Index);
    }
    if (!labelled.emplace(r.Kind, r.Index).second) {
      return Errorf("replay: slot %d/%d labeled twice", r.Kind, r.Index);
    }
    if (r.Pos.FromH == 0 || IsZero(r.Pos.Hash)) {
      return Errorf("replay: slot %d/%d has no original position", r.Kind, r.Index);
    }
    // Hist holds one hash per height, so two labels with FromH 7 must name the same block, or one
    // of them fails here.
    auto pin = p->Hist.find(r.Pos.FromH);
    if (pin == p->Hist.end() || pin->second != r.Pos.Hash) {
      return Errorf("replay: H_%d not pinned to the label's block", r.Pos.FromH);
    }
  }
  // This loop also reaches the heights that no label refers to.
  for (const auto& [height, hash] : p->Hist) {
    if (height == 0 || IsZero(hash)) return Errorf("replay: H_%d pinned to nothing", height);
  }
  return {};
}

// With a payload, the header is rebuilt from the payload and the header's own Height, NodeID,
// Timestamp and PrevHash; those four are taken as given, and a difference shows in what is derived
// from the payload. Without a payload, the block must be unsigned and its header equal to the
// passive one. An absent header fails both ways.
Error HeaderFits(const Block& b) {
  if (b.Payload) {
    if (b.Header) {
      const BlockHeader& h = *b.Header;
      auto built = ActiveHeader(h.Height, *b.Payload, h.NodeID, h.Timestamp, h.PrevHash);
      if (built && *built == h) return {};
    }
    return Error::New("header differs from its payload");
  }
  if (b.Header) {
    const BlockHeader& h = *b.Header;
    const bool unsigned_block = !b.Signature || b.Signature->empty();
    if (unsigned_block && h == PassiveHeader(h.Height, h.Timestamp, h.PrevHash, h.NodeID)) {
      return {};
    }
  }
  return Error::New("passive header with payload fields");
}

bool BodyOK(const ClockBlock& cb) {
  if (!cb.Header || !cb.NewBlock) return false;
  return cb.NewBlock->Head().Height == cb.Header->Height &&
         BlockHash(*cb.NewBlock) == cb.Header->NewBlockHash;
}

// Null gives false, so a caller that treats an absent payload as empty must test for it
// separately. Replay and Hist are not consulted.
bool Empty(const Payload* p) {
  return p != nullptr && p->Nodes.empty() && p->TXs.empty() && p->Names.empty() &&
         p->CommitterID.empty();
}

// Without labels this merges two lists that must each already be in (requester, hash) order, which
// Sections checks: requesters a, c in TXs and b in Names come out as a, b, c.
std::vector<const TX*> AllTXs(const Payload* p, const RequesterFn& who) {
  std::vector<const TX*> out;
  if (p == nullptr) return out;
  out.reserve(p->TXs.size() + p->Names.size());
  // Labelled lists are ordered only within each group, so a merge would give no overall order;
  // they are simply joined.
  if (!p->Replay.empty()) {
    for (const TX& tx : p->TXs) out.push_back(&tx);
    for (const TX& tx : p->Names) out.push_back(&tx);
    return out;
  }

  struct Key {
    std::string requester;
    common::Hash hash;
    bool operator<(const Key& o) const {
      if (int c = requester.compare(o.requester); c != 0) return c < 0;
      return HashLess(hash, o.hash);
    }
  };
  const auto key_of = [&](const TX& tx) { return Key{who(p->Height, tx), BlockHash(tx)}; };

  size_t i = 0, j = 0;
  // Each key is kept until its item is taken, so who and the hash run at most once per
  // transaction, and not at all once one list is used up.
  std::optional<Key> ki, kj;
  while (i < p->TXs.size() || j < p->Names.size()) {
    bool take_tx = i < p->TXs.size();
    if (take_tx && j < p->Names.size()) {
      if (!ki) ki = key_of(p->TXs[i]);
      if (!kj) kj = key_of(p->Names[j]);
      take_tx = *ki < *kj;  // on equal keys the name transaction goes first
    }
    if (take_tx) {
      out.push_back(&p->TXs[i++]);
      ki.reset();
    } else {
      out.push_back(&p->Names[j++]);
      kj.reset();
    }
  }
  return out;
}

namespace {

std::string Mark(const Slots& slots, uint32_t kind, size_t i) {
  const ReplayRef* r = LabelOf(slots, kind, i);
  return r == nullptr ? std::string() : brova::Sprintf("R@%d", r->Pos.FromH);
}

// Starts by closing the bracket of the list before it; OrgLine closes the last one.
void AppendTXs(std::string& out, std::string_view word, const std::vector<TX>& list,
               uint32_t kind, const Slots& slots, uint32_t height, const RequesterFn& who) {
  out += brova::Sprintf(" ] | %s %d [", word, list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const TX& tx = list[i];
    out += brova::Sprintf(" %s/%x%s", Short(who(height, tx)), Head3(BlockHash(tx)),
                          Mark(slots, kind, i));
    const std::string& party = TXSigner(tx);
    // A longer signer, such as a DID of 256 characters, is left out.
    if (party.size() <= 128) out += brova::Sprintf("(as %q)", party);
    if (!tx.Name.empty()) out += brova::Sprintf(":%q", tx.Name);
  }
}

}  // namespace

// A payload without items gives "rows 0 [ ] | txs 0 [ ] | names 0 [ ] | order ok". A replayed item
// carries its source height, as in R@7.
std::string OrgLine(const Payload* p, const RequesterFn& who) {
  if (p == nullptr) return "nil";
  const Slots slots = SlotMap(*p);
  std::string out = brova::Sprintf("rows %d [", p->Nodes.size());
  for (size_t i = 0; i < p->Nodes.size(); ++i) {
    const Node& row = p->Nodes[i];
    out += brova::Sprintf(" %s/%x%s", Short(row.ID), Head3(RowItemHash(&row)),
                          Mark(slots, kReplayRow, i));
  }
  AppendTXs(out, "txs", p->TXs, kReplayTX, slots, p->Height, who);
  AppendTXs(out, "names", p->Names, kReplayName, slots, p->Height, who);
  out += " ] | order ";
  // The verdict covers Sections only; faults that ReplayCheck would find do not show here.
  if (Error err = Sections(p, who)) {
    out += "BROKEN: " + err.Message();
  } else {
    out += "ok";
  }
  return out;
}

}  // namespace blockchain
