/*
 * Turns typed addresses into DIDs and DIDs into short forms. AddressDB keeps the known DIDs in one
 * array, with two containers that hold positions in it: one finds an entry by DID, the other by
 * short form. A change must keep all three in step under mu_. matchAddressLocal fills the index
 * when it is still unfilled and checks its hits against the stored rows. When NoDB is set,
 * MatchAddress and ShortestUniqueOf ask through callInto instead.
 */
#include "blockchain/registry/address_lookup.h"

#include <algorithm>
#include <utility>

#include "blockchain/handle/named_call.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/names.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_walk.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "common/no_destructor.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// A typed form split once, for matching it against many DIDs.
struct TypedForm {
  // Keeps views into q, so the text must outlive the TypedForm. Only the first "_" splits: ab_cd_e
  // gives head ab and tail cd_e.
  explicit TypedForm(std::string_view q) {
    const size_t bar = q.find('_');
    if (bar == std::string_view::npos) {
      head = q;
    } else {
      head = q.substr(0, bar);
      tail = q.substr(bar + 1);
    }
  }
  bool Names(const DidKey& did) const { return did.HasPrefix(head) && did.HasSuffix(tail); }

  std::string_view head;
  std::string_view tail;
};

// The head and tail lengths of the n-th candidate, or nothing once they would cover the DID.
std::optional<std::pair<size_t, size_t>> CandidateParts(size_t length, size_t n) {
  // The two parts grow in turn, head first: n = 0, 1, 2, 3 give 1+1, 2+1, 2+2, 3+2. A DID of 5
  // characters thus has candidates up to n = 2, as 3+2 would cover it.
  const size_t head = (n + 1) / 2 + 1;
  const size_t tail = n / 2 + 1;
  if (head + tail >= length) return std::nullopt;
  return std::make_pair(head, tail);
}

bool OnlyDIDCharacters(std::string_view q) {
  return q.find_first_not_of("0123456789abcdef_") == std::string_view::npos;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string CandidateForm(std::string_view did, size_t n) {
  auto parts = CandidateParts(did.size(), n);
  if (!parts) return std::string(did);
  std::string form(did.substr(0, parts->first));
  form.push_back('_');
  form.append(did.substr(did.size() - parts->second));
  return form;
}

bool addrMatch(std::string_view did, std::string_view q) {
  const size_t bar = q.find('_');
  if (bar == std::string_view::npos) return did.starts_with(q);
  return did.starts_with(q.substr(0, bar)) && did.ends_with(q.substr(bar + 1));
}

// ---- AddressDB ----

std::optional<uint32_t> AddressDB::Find(const DidKey& did) const {
  // The caller holds mu_. The set stores positions, but its transparent hash and equality let a
  // DidKey be looked up directly.
  auto it = byID_.find(did);
  if (it == byID_.end()) return std::nullopt;
  return *it;
}

void AddressDB::InsertLocked(std::string_view did) {
  DidKey key(did);
  if (did.empty() || Find(key)) return;
  const std::string& genesis = Genesis_NodeID();
  if (did != genesis && !Find(DidKey(genesis))) InsertLocked(genesis);
  std::string form;
  // Ends at the latest when the candidates run out and CandidateForm returns the DID. With a_1
  // taken, abcd1 tries ab_1 next.
  for (size_t n = 0;; ++n) {
    form = CandidateForm(did, n);
    if (form == did || !byShort_.contains(form)) break;
  }
  const auto at = static_cast<uint32_t>(entries_.size());
  // The entry goes in before its position: inserting into byID_ hashes the DID read from
  // entries_[at].
  entries_.push_back(Entry{std::move(key), form});
  byID_.insert(at);
  byShort_.insert_or_assign(std::move(form), at);
}

void AddressDB::Insert(std::string_view did) {
  std::lock_guard lock(mu_);
  InsertLocked(did);
}

void AddressDB::Remove(std::string_view did) {
  std::lock_guard lock(mu_);
  const auto at = Find(DidKey(did));
  if (!at) return;
  // The form is released only while it points to this entry; insert_or_assign may since have given
  // the key to another.
  if (auto s = byShort_.find(entries_[*at].form); s != byShort_.end() && s->second == *at) {
    byShort_.erase(s);
  }
  // The last entry moves into the freed place; its position changes in both maps.
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  // Erased while the entry still stands, since byID_ reads the DID through the position to hash
  // and compare it. For entries A, B, C, removing A takes out 0 and 2, moves C to 0 and puts 0
  // back at the end.
  byID_.erase(*at);
  if (*at != last) {
    byID_.erase(last);
    entries_[*at] = std::move(entries_[last]);
    if (auto s = byShort_.find(entries_[*at].form); s != byShort_.end() && s->second == last) {
      s->second = *at;
    }
  }
  entries_.pop_back();
  if (*at != last) byID_.insert(*at);
}

bool AddressDB::Has(std::string_view did) const {
  std::lock_guard lock(mu_);
  return Find(DidKey(did)).has_value();
}

std::optional<std::string> AddressDB::FormOf(std::string_view did) const {
  std::lock_guard lock(mu_);
  const auto at = Find(DidKey(did));
  if (!at) return std::nullopt;
  return entries_[*at].form;
}

size_t AddressDB::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool AddressDB::NeedsSeed() const {
  std::lock_guard lock(mu_);
  // scanned_ keeps a registry without rows from being read again on each query.
  return entries_.empty() && !scanned_;
}

void AddressDB::Seed(const std::vector<DidKey>& dids) {
  std::lock_guard lock(mu_);
  scanned_ = true;
  for (const DidKey& did : dids) InsertLocked(did.Text());
}

std::vector<std::string> AddressDB::Hits(std::string_view q) const {
  std::vector<std::string> hits;
  const DidKey exact(q);
  const TypedForm form(q);
  std::lock_guard lock(mu_);
  // A fully typed DID wins alone, even when it is also the beginning of longer ones.
  if (Find(exact)) {
    hits.emplace_back(q);
    return hits;
  }
  for (const Entry& e : entries_) {
    if (form.Names(e.did)) hits.push_back(e.did.Text());
  }
  return hits;
}

std::string AddressDB::ShortestUnique(std::string_view did) const {
  const DidKey self(did);
  const size_t length = did.size();
  std::lock_guard lock(mu_);
  if (did.find('_') != std::string_view::npos) {
    // A "_" of the DID's own would split its candidates elsewhere: match them as typed.
    for (size_t n = 0;; ++n) {
      const std::string candidate = CandidateForm(did, n);
      if (candidate == did) return candidate;
      const TypedForm form(candidate);
      const bool shared = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return !(e.did == self) && form.Names(e.did);
      });
      if (!shared) return candidate;
    }
  }
  // A candidate of head h and tail t names another DID exactly when that DID shares at least h
  // leading and t trailing characters with this one. One pass finds, for every h, the longest
  // tail shared by a DID that shares h or more leading characters.
  std::vector<size_t> tail_at(length + 1, 0);
  for (const Entry& e : entries_) {
    const size_t head = e.did.CommonPrefix(did);
    // A longer DID that begins with this one also has head == length but is not skipped, which is
    // why tail_at has length + 1 slots.
    if (head == length && e.did.size() == length) continue;  // the DID itself
    tail_at[head] = std::max(tail_at[head], e.did.CommonSuffix(did));
  }
  // Running maximum from the long heads down. For abcdef beside abxxef, tail_at[2] is 2, so slots
  // 0 to 2 hold 2 and the rest 0; candidates 1+1, 2+1 and 2+2 fail, and 3+2 gives abc_ef.
  for (size_t h = length; h-- > 0;) tail_at[h] = std::max(tail_at[h], tail_at[h + 1]);
  for (size_t n = 0;; ++n) {
    auto parts = CandidateParts(length, n);
    if (!parts) return std::string(did);
    const auto [head, tail] = *parts;
    if (tail_at[head] < tail) return CandidateForm(did, n);
  }
}

void AddressDB::Clear() {
  std::lock_guard lock(mu_);
  byShort_.clear();
  byID_.clear();
  entries_.clear();
  // Lets NeedsSeed answer true again, so that a later query can fill the index anew.
  scanned_ = false;
}


// ---- The process's index ----

void AddressDBInsert(std::string_view did) { addressDB().Insert(RegistryDID(did)); }
void AddressDBRemove(std::string_view did) { addressDB().Remove(RegistryDID(did)); }
bool AddressDBHas(std::string_view did) { return addressDB().Has(RegistryDID(did)); }

std::string AddressOf(std::string_view did) {
  const std::string id = RegistryDID(did);
  if (auto form = addressDB().FormOf(id)) return *form;
  return utils::Short(id);
}

void seedAddressDB() {
  if (NoDB.load()) return;
  std::vector<std::pair<uint32_t, DidKey>> rows;
  if (brova::Error err = pkForEachLocal([&](const Node& row) -> brova::Error {
        rows.emplace_back(row.RegHeight, DidKey(RegistryDID(row.ID)));
        return {};
      })) {
    brova::log::Lvlf5("seedAddressDB: %v", err);
  }
  // Entry order decides who gets the shorter form, so sorting by height and then DID makes the
  // result independent of the order in which the rows are read.
  std::sort(rows.begin(), rows.end());
  std::vector<DidKey> dids;
  dids.reserve(rows.size());
  for (auto& [reg, did] : rows) dids.push_back(std::move(did));
  addressDB().Seed(dids);
}

std::vector<std::string> matchAddressLocal(BlockChain& bc, std::string_view typed) {
  const std::string q = NameLower(TrimSpace(typed));
  // "_" has an empty head and tail and would name every DID.
  if (q.empty() || q == "_") return {};
  const auto hasRow = [&](std::string_view did) {
    auto row = getPKByIdLocal(bc, did);
    return row && *row != nullptr;
  };
  std::optional<std::string> named;
  if (CodePoints(q) <= kNameMaxChars && NameErr(q).empty()) {
    if (auto rec = nameOfLocal(q); rec && hasRow(rec->PK)) named = rec->PK;
  }
  // A character outside the DID set leaves only the name to match, so the scan of the index is
  // skipped.
  if (!OnlyDIDCharacters(q)) {
    if (named) return {*named};
    return {};
  }
  if (addressDB().NeedsSeed()) seedAddressDB();
  std::vector<std::string> kept;
  for (std::string& hit : addressDB().Hits(q)) {
    if (hasRow(hit)) kept.push_back(std::move(hit));
  }
  // The name's owner joins the prefix matches, once only: if abc is a name and also begins two
  // other DIDs, three DIDs come back and the query is ambiguous.
  if (named && std::find(kept.begin(), kept.end(), *named) == kept.end()) kept.push_back(*named);
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> MatchAddress(BlockChain& bc, std::string_view q) {
  if (!NoDB.load()) return matchAddressLocal(bc, q);
  std::vector<std::string> dids;
  if (brova::Error err = callInto(bc, "MatchAddress", std::string(q), &dids)) {
    brova::log::Lvlf5("_OC_ MatchAddress: %v", err);
    return {};
  }
  return dids;
}

std::string MatchErr(BlockChain& bc, std::string_view query, const std::vector<std::string>& matches) {
  const std::string q = NameLower(TrimSpace(query));
  if (OnlyDIDCharacters(q)) {
    if (std::optional<NameRec> owner = NameOf(bc, q)) {
      return brova::Sprintf(
          "%s is the name of %s and starts other DIDs too: type more of the DID, or pick", q,
          ShortestUniqueOf(bc, owner->PK));
    }
  }
  return brova::Sprintf("%s matches %d nodes", q, matches.size());
}

std::vector<std::string> MatchLines(BlockChain& bc, const std::vector<std::string>& matches) {
  std::vector<std::string> out;
  // Each line costs a pass over the index, or a named call when NoDB is set, so the cap bounds the
  // work as well as the text.
  for (size_t i = 0; i < matches.size() && i < kMatchesShown; ++i) {
    out.push_back(ShortestUniqueOf(bc, matches[i]) + "  " + matches[i]);
  }
  return out;
}

std::string NoMatch(std::string_view query) {
  const std::string q = NameLower(TrimSpace(query));
  if (OnlyDIDCharacters(q)) return "no registered node " + q;
  return "no registered name " + q;
}

brova::Result<std::string> LookupAddress(BlockChain& bc, std::string_view q) {
  std::vector<std::string> matches = MatchAddress(bc, q);
  if (matches.size() == 1) return std::move(matches.front());
  if (matches.empty()) return brova::Fail(brova::Error::New(NoMatch(q)));
  return brova::Fail(brova::Error::New(MatchErr(bc, q, matches)));
}

std::string shortestUniqueLocal(std::string_view did) {
  return addressDB().ShortestUnique(RegistryDID(did));
}

std::string ShortestUniqueOf(BlockChain& bc, std::string_view did) {
  if (!NoDB.load()) return shortestUniqueLocal(did);
  std::string form;
  if (brova::Error err = callInto(bc, "ShortestUnique", RegistryDID(did), &form)) {
    brova::log::Lvlf5("_OC_ ShortestUnique: %v", err);
    // The fallback comes from this process's own index or utils::Short and is not checked for
    // being unique.
    return AddressOf(did);
  }
  return form;
}

}  // namespace blockchain
