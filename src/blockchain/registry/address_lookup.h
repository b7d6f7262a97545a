// The address index: a stable short form for every known DID (a few leading characters, "_",
// a few trailing ones), which DIDs a typed address means, and the shortest abbreviation of a
// DID that no other known DID shares.
//
// Users see and type short forms, DID prefixes and registered names instead of 256-character
// DIDs. Short forms are first come, first served: a DID takes the first candidate form not yet
// taken when it enters, and keeps it until it is removed. The chain handle feeds the index as
// it applies and takes back rows; a node without a chain database asks a connector instead.
//
// Thread safety: AddressDB is safe for concurrent use from multiple threads without external
// synchronization; its mutex guards both maps and the filling flag, and every query runs
// under it. The process's index is addressDB() (registries.h). The chain's appends and
// removals insert and remove under writeMu; queries come from any task.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/registry/registry_did.h"
#include "brova/base/error.h"

namespace blockchain {

// The n-th candidate form of a DID (n = 0, 1, ...): its first (n+1)/2 + 1 characters, "_" and
// its last n/2 + 1, while these are fewer than the DID's characters; after that the DID itself.
std::string CandidateForm(std::string_view did, size_t n);

// Whether a typed form q names the DID: without "_" the DID starts with q; otherwise it starts
// with the part before the first "_" and ends with the part after it. "" names every DID.
bool addrMatch(std::string_view did, std::string_view q);

// The index: DIDs to their forms and forms to their DIDs, each the other's inverse, under
// one lock.
class AddressDB {
 public:
  AddressDB() = default;
  AddressDB(const AddressDB&) = delete;
  AddressDB& operator=(const AddressDB&) = delete;

  // Gives a new DID its short form, the genesis node's DID entering first. An empty or known
  // DID changes nothing. DIDs are taken as given (canonical).
  void Insert(std::string_view did);
  // Forgets the DID and frees its form.
  void Remove(std::string_view did);
  bool Has(std::string_view did) const;
  std::optional<std::string> FormOf(std::string_view did) const;
  size_t Size() const;

  // The filling from the registry: true when it should run (empty and never filled).
  bool NeedsSeed() const;
  // Marks the index as filled and inserts the DIDs in the order given.
  void Seed(const std::vector<DidKey>& dids);

  // q itself when it is a known DID, else every known DID that q names.
  std::vector<std::string> Hits(std::string_view q) const;
  // The first candidate form of the DID that names no other known DID, or the DID itself.
  // The DID need not be known.
  std::string ShortestUnique(std::string_view did) const;

  // Forgets everything, the filling included.
  void Clear();

 private:
  // A known DID and its form. Entries lie in one array, so that the scans behind every query
  // run through memory in order instead of chasing a node per DID.
  struct Entry {
    DidKey did;
    std::string form;
  };
  // byID_ holds positions in entries_ and finds them by the DID there.
  struct HashAt {
    using is_transparent = void;
    const std::vector<Entry>* entries;
    size_t operator()(uint32_t i) const { return (*entries)[i].did.Hash(); }
    size_t operator()(const DidKey& did) const { return did.Hash(); }
  };
  struct SameAt {
    using is_transparent = void;
    const std::vector<Entry>* entries;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, const DidKey& did) const { return (*entries)[a].did == did; }
    bool operator()(const DidKey& did, uint32_t a) const { return (*entries)[a].did == did; }
  };

  std::optional<uint32_t> Find(const DidKey& did) const;
  void InsertLocked(std::string_view did);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::unordered_set<uint32_t, HashAt, SameAt> byID_{16, HashAt{&entries_}, SameAt{&entries_}};  // guarded by mu_
  std::unordered_map<std::string, uint32_t> byShort_;  // guarded by mu_: form -> position
  bool scanned_ = false;                               // guarded by mu_
};


void AddressDBInsert(std::string_view did);
void AddressDBRemove(std::string_view did);
bool AddressDBHas(std::string_view did);

// The DID's short form from the index; for an unknown DID of more than 8 characters its first
// 4, "_" and its last 4; else the DID itself.
std::string AddressOf(std::string_view did);

// Fills the index from the registry's rows, by registration height and then DID; nothing on
// a node without database.
void seedAddressDB();

// The registered DIDs a typed address means (a registered name, a DID, a prefix or a
// head_tail form), ascending; none when it names nothing. DB-less: the named call
// "MatchAddress".
std::vector<std::string> MatchAddress(BlockChain& bc, std::string_view q);
std::vector<std::string> matchAddressLocal(BlockChain& bc, std::string_view q);

// The text for a typed query that matched several nodes: when the query reads as a DID and
// is also a registered name, the name's owner by its shortest unique form.
std::string MatchErr(BlockChain& bc, std::string_view query, const std::vector<std::string>& matches);

// The text for a typed query that matched no node.
std::string NoMatch(std::string_view query);

// How many of a typed query's several matches a reply lists.
inline constexpr size_t kMatchesShown = 30;
// The first kMatchesShown matches as a reply lists them: "<shortest unique form>  <DID>".
std::vector<std::string> MatchLines(BlockChain& bc, const std::vector<std::string>& matches);

// The one DID a typed address means; otherwise an error whose text is NoMatch or MatchErr.
brova::Result<std::string> LookupAddress(BlockChain& bc, std::string_view q);

// The shortest unique form of a DID from the index. ShortestUniqueOf asks a connector on a
// DB-less node (falling back to AddressOf).
std::string shortestUniqueLocal(std::string_view did);
std::string ShortestUniqueOf(BlockChain& bc, std::string_view did);

}  // namespace blockchain
