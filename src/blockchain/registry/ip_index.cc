/*
 * Keeps an index of which DIDs claim which IP and answers who holds an IP. ipPut writes each claim
 * twice in the caller's transaction: under IP, zero byte and DID with the address height, and
 * under the DID with its IP. The second entry lets a later ipPut find and drop the claim it
 * replaces. Several DIDs may claim one IP, and ipHolder picks the holder among them. On a node
 * without a local registry, IPHeldByOther, IPStatus and IPList ask through a named call instead of
 * opening the index.
 */
#include "blockchain/registry/ip_index.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/named_call.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/registry/registry_leaf.h"
#include "blockchain/registry/registry_walk.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "kv/kv.h"
#include "utils/short_form.h"

namespace blockchain {

namespace {

// The rebuild in ixOpen fills buckets under these same two names, so a rename has to be made in
// both places.
constexpr std::string_view kIPBucket = "ip";
constexpr std::string_view kPKBucket = "pk";

std::string claimKey(std::string_view ip, std::string_view did) {
  std::string key;
  key.reserve(ip.size() + 1 + did.size());
  key.append(ip);
  key.push_back('\0');
  key.append(did);
  return key;
}

// The IP part of an "ip" key: up to its first 0x00.
std::string_view claimIP(std::string_view key) { return key.substr(0, key.find('\0')); }

}  // namespace

std::shared_ptr<kv::DB> ipDB() { return ixOpen(IxKind::kIP); }

// A null row, a row that is not full or an address without an IP takes the DID's claim away. The
// DID is used as given, so the caller passes its canonical form.
brova::Error ipPut(kv::Tx& tx, std::string_view did, const Node* row) {
  auto claims = tx.CreateBucketIfNotExists(kIPBucket);
  if (!claims) return claims.error();
  auto owners = tx.CreateBucketIfNotExists(kPKBucket);
  if (!owners) return owners.error();
  const std::string ip = row != nullptr && row->IsFull ? ipOf(row->Address) : std::string();
  std::optional<kv::ByteView> old = owners->Get(did);
  // A claim that stands as it is needs no write: most changed rows keep their address.
  if (old && !ip.empty() && AsText(*old) == ip) {
    // The same IP is not enough to skip the write: the address height may have changed, or the
    // claim may be missing from the other bucket.
    std::optional<kv::ByteView> at = claims->Get(claimKey(ip, did));
    if (at && AsText(*at) == BE32(row->AddrHeight)) return {};
  }
  if (old) {
    const std::string key = claimKey(AsText(*old), did);
    if (brova::Error err = claims->Delete(key)) return err;
  }
  if (!ip.empty()) {
    if (brova::Error err = claims->Put(claimKey(ip, did), BE32(row->AddrHeight))) return err;
    return owners->Put(did, ip);
  }
  return owners->Delete(did);
}

// The claim with the lowest address height holds the IP: of claims at 120 and 90, the DID at 90 is
// returned.
std::optional<IPRow> ipHolder(kv::Tx& tx, std::string_view ip) {
  auto claims = tx.Bucket(kIPBucket);
  if (!claims) return std::nullopt;
  const std::string prefix = claimKey(ip, "");
  std::optional<IPRow> best;
  kv::Cursor c = claims->Cursor();
  for (auto e = c.Seek(prefix); e && AsText(e->first).starts_with(prefix); e = c.Next()) {
    // A height needs four bytes; a claim with a shorter value is noted and cannot hold the IP.
    if (e->second.size() < 4) {
      kv::noteKVShort("ipHolder", e->second.size(), 4);
      continue;
    }
    const uint32_t h = ReadBE32(e->second.data());
    // Keys run by DID bytes: on equal heights the first claim stays.
    if (!best || h < best->Height) {
      best = IPRow{std::string(AsText(e->first).substr(prefix.size())), h};
    }
  }
  return best;
}

// An empty answer means that the IP is empty, unclaimed or held by this same DID, or that the
// index could not be read.
std::string ipHeldByOtherLocal(std::string_view ip, std::string_view did) {
  if (ip.empty()) return {};
  const std::string id = RegistryDID(did);
  std::optional<IPRow> holder;
  // An index that cannot be read knows no claim.
  (void)ipDB()->View([&](kv::Tx& tx) -> brova::Error {
    holder = ipHolder(tx, ip);
    return {};
  });
  if (!holder || holder->PK == id) return {};
  return holder->PK;
}

// A failed call is logged and gives the same empty answer as an IP that no other DID holds.
std::string IPHeldByOther(BlockChain& bc, std::string_view ip, std::string_view did) {
  if (ip.empty()) return {};
  if (!NoDB.load()) return ipHeldByOtherLocal(ip, did);
  callIPIn in;
  in.IP = std::string(ip);
  in.ID = RegistryDID(did);
  std::string holder;
  if (brova::Error err = callInto(bc, "IPHeldByOther", in, &holder)) {
    brova::log::Lvlf5("_OC_ IPHeldByOther: %v", err);
    return {};
  }
  return holder;
}

callIPStatusOut ipStatusLocal(std::string_view ip, int64_t) {
  callIPStatusOut out;
  // An index that cannot be read knows no claim.
  (void)ipDB()->View([&](kv::Tx& tx) -> brova::Error {
    if (auto holder = ipHolder(tx, ip)) out.Row = std::make_shared<IPRow>(std::move(*holder));
    return {};
  });
  return out;
}

callIPStatusOut IPStatus(BlockChain& bc, std::string_view ip, int64_t n) {
  if (!NoDB.load()) return ipStatusLocal(ip, n);
  callIPIn in;
  in.IP = std::string(ip);
  in.N = n;
  callIPStatusOut out;
  if (brova::Error err = callInto(bc, "IPStatus", in, &out)) {
    brova::log::Lvlf5("_OC_ IPStatus: %v", err);
    // A fresh result, so that nothing the failed call may have put into out reaches the caller.
    return {};
  }
  // The count is not used: whatever a connector answers, it is 0 here as on a local read.
  out.N = 0;
  return out;
}

namespace {

// Calls fn with the IP of every "ip" key, once per IP, in key order.
void forEachIP(kv::Tx& tx, const std::function<void(std::string_view ip)>& fn) {
  auto claims = tx.Bucket(kIPBucket);
  if (!claims) return;
  std::string previous;
  // Without this flag, a first key with an empty IP part would equal the empty previous and be
  // passed over.
  bool first = true;
  // The visit never fails.
  (void)claims->ForEach([&](kv::ByteView key, kv::ByteView) -> brova::Error {
    const std::string_view ip = claimIP(AsText(key));
    if (first || ip != previous) {
      fn(ip);
      previous.assign(ip);
      first = false;
    }
    return {};
  });
}

}  // namespace

std::vector<std::string> ipListLocal() {
  std::vector<std::string> ips;
  // An index that cannot be read knows no claim.
  (void)ipDB()->View([&](kv::Tx& tx) -> brova::Error {
    // The view points into the key being visited, so each IP is copied into the list.
    forEachIP(tx, [&](std::string_view ip) { ips.emplace_back(ip); });
    return {};
  });
  return ips;
}

std::vector<std::string> IPList(BlockChain& bc) {
  if (!NoDB.load()) return ipListLocal();
  std::vector<std::string> ips;
  if (brova::Error err = callInto(bc, "IPList", nullptr, &ips)) {
    brova::log::Lvlf5("_OC_ IPList: %v", err);
    return {};
  }
  return ips;
}

// Counts distinct IPs, not claims: three claims on two IPs give 2. Unlike ipListLocal it returns a
// read failure, so 0 means an index without claims.
brova::Result<uint64_t> ipCount() {
  if (NoDB.load()) return brova::Fail(errNoLocalPKDB());
  uint64_t n = 0;
  brova::Error err = ipDB()->View([&](kv::Tx& tx) -> brova::Error {
    forEachIP(tx, [&](std::string_view) { ++n; });
    return {};
  });
  if (err) return brova::Fail(err);
  return n;
}

// Claiming an IP is not yet holding it: the DID's own entry names the IP, then ipHolder decides
// whether its claim wins.
bool holdsIP(std::string_view did) {
  const std::string id = RegistryDID(did);
  bool holds = false;
  // An index that cannot be read knows no claim.
  (void)ipDB()->View([&](kv::Tx& tx) -> brova::Error {
    auto owners = tx.Bucket(kPKBucket);
    if (!owners) return {};
    auto ip = owners->Get(id);
    if (!ip) return {};
    const std::string claimed(AsText(*ip));
    auto holder = ipHolder(tx, claimed);
    holds = holder && holder->PK == id;
    return {};
  });
  return holds;
}

// Reports differences between rows and index as sorted lines and repairs nothing.
std::vector<std::string> IPCrossCheck() {
  // The rows' view: DID -> IP of every full row with an IP.
  std::unordered_map<DidKey, std::string, DidKeyHash> rows;
  if (brova::Error err = pkForEachLocal([&](const Node& row) -> brova::Error {
        if (!row.IsFull) return {};
        std::string ip = ipOf(row.Address);
        if (!ip.empty()) rows.insert_or_assign(DidKey(RegistryDID(row.ID)), std::move(ip));
        return {};
      })) {
    brova::log::Lvlf5("_IX_ IPCrossCheck: %v", err);
  }

  // The index's view, grouped by IP in key order.
  struct Claim {
    std::string ip;
    DidKey did;
    uint32_t height = 0;
  };
  std::vector<Claim> claims;
  // An index that cannot be read knows no claim.
  (void)ipDB()->View([&](kv::Tx& tx) -> brova::Error {
    auto bucket = tx.Bucket(kIPBucket);
    if (!bucket) return {};
    return bucket->ForEach([&](kv::ByteView key, kv::ByteView value) -> brova::Error {
      const std::string_view k = AsText(key);
      const std::string_view ip = claimIP(k);
      // A key without a zero byte is all IP; taking substr past its end would throw, so its DID is
      // left empty.
      const std::string_view did = ip.size() < k.size() ? k.substr(ip.size() + 1) : "";
      // A claim with a short value stays in the check with height 0, whereas ipHolder passes over
      // it.
      uint32_t h = 0;
      if (value.size() >= 4) {
        h = ReadBE32(value.data());
      } else {
        kv::noteKVShort("IPCrossCheck", value.size(), 4);
      }
      claims.push_back({std::string(ip), DidKey(did), h});
      return {};
    });
  });

  std::vector<std::string> lines;
  for (size_t i = 0; i < claims.size();) {
    // Claims of one IP are adjacent, so j stops at the end of the group: for IPs A, A, B the first
    // group spans 0 to 2 and gives a line, and B alone gives none.
    size_t j = i;
    std::string list;
    while (j < claims.size() && claims[j].ip == claims[i].ip) {
      list += brova::Sprintf(" %s(H_%d)", utils::Short(claims[j].did.Text()), claims[j].height);
      ++j;
    }
    if (j - i > 1) lines.push_back(brova::Sprintf("IP %s claimed by %d DIDs:%s", claims[i].ip, j - i, list));
    i = j;
  }
  // The views point into the strings of claims, which must not grow or change from here on.
  std::unordered_map<DidKey, std::vector<std::string_view>, DidKeyHash> claimsOf;
  for (const Claim& c : claims) {
    claimsOf[c.did].push_back(c.ip);
    auto it = rows.find(c.did);
    // Empty when the DID has no full row with an IP, so its claim is reported.
    const std::string said = it == rows.end() ? std::string() : it->second;
    if (said != c.ip) {
      lines.push_back(brova::Sprintf("IP.DB %s → %s, but its row says %q", c.ip,
                                     utils::Short(c.did.Text()), said));
    }
  }
  for (const auto& [did, ip] : rows) {
    auto it = claimsOf.find(did);
    const bool found = it != claimsOf.end() &&
                       std::find(it->second.begin(), it->second.end(), ip) != it->second.end();
    if (!found) lines.push_back(brova::Sprintf("%s's row holds %s, not in IP.DB", utils::Short(did.Text()), ip));
  }
  // The hash map has no fixed order; sorting makes equal findings read the same.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace blockchain
