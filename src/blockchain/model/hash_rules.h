// The byte streams that identify and sign chain records, and their SHA-256 digests.
//
// Every node must produce these streams bit for bit alike. Two number encodings occur and
// must not be mixed up: the element serializer (HashStream's Put* without "BE") writes numbers
// little-endian; the replay bytes, the organizer streams and the payload hash write them
// big-endian. Texts and byte strings are written raw, without lengths, so neighbouring
// elements simply run together.
//
// Thread safety: the hash functions may be called from any task at once. A HashStream
// belongs to one task; it borrows its digest context from the process's free list
// (registries.h), which guards itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

struct evp_md_ctx_st;

namespace blockchain {

// A SHA-256 stream fed element by element. Small elements collect in a fixed buffer inside
// the stream and reach the digest in large pieces, so writing an element never allocates.
class HashStream {
 public:
  HashStream();
  ~HashStream();
  HashStream(const HashStream&) = delete;
  HashStream& operator=(const HashStream&) = delete;

  // The element serializer.
  void PutUint8(uint8_t v) { Put(&v, 1); }
  void PutUint32(uint32_t v);
  void PutInt32(int32_t v) { PutUint32(static_cast<uint32_t>(v)); }
  // An int (a signed 64-bit count) is written as its low 32 bits.
  void PutInt(int64_t v) { PutUint32(static_cast<uint32_t>(v)); }
  void PutUint64(uint64_t v);
  void PutInt64(int64_t v) { PutUint64(static_cast<uint64_t>(v)); }
  void PutBool(bool v) { PutUint8(v ? 1 : 0); }
  void PutHash(const common::Hash& h) { Put(h.data(), h.size()); }
  void PutRaw(std::string_view s) { Put(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void PutRaw(ByteView b) { Put(b.data(), b.size()); }
  // Each text in order, nothing between them.
  void PutTexts(const std::vector<std::string>& list);
  // Each pair's Signature in order; the NodeID is not written.
  void PutSignaturePairs(const std::vector<SignaturePair>& list);
  // The JSON text of the map, keys ascending.
  void PutTextMap(const std::map<std::string, uint32_t>& map);

  // Big-endian numbers.
  void PutUint16BE(uint16_t v);
  void PutUint32BE(uint32_t v);
  void PutUint64BE(uint64_t v);
  void PutInt64BE(int64_t v) { PutUint64BE(static_cast<uint64_t>(v)); }

  // The digest of everything written. Ends the stream.
  common::Hash Sum();

 private:
  void Put(const uint8_t* p, size_t n);
  void Flush();

  evp_md_ctx_st* ctx_;
  size_t used_ = 0;
  std::array<uint8_t, 512> buf_;
};

common::Hash Sha256(ByteView data);
common::Hash Sha256(std::string_view data);

// ---- Record hashes ----

// The header hash: the identity of a block. A Block's hash is its header's hash and nothing
// else (an absent header hashes as a zero header).
common::Hash BlockHash(const BlockHeader& h);
common::Hash BlockHash(const Block& b);

// The clock-block hash, which its Signature covers. A header with an absent attendance proof
// is refused instead of hashed, as is a clock block without a header.
brova::Result<common::Hash> BlockHash(const ClockBlockHeader& h);
brova::Result<common::Hash> BlockHash(const ClockBlock& cb);

// The transaction hash; its Signature never enters it.
common::Hash BlockHash(const TX& tx);

common::Hash BlockHash(const DN& dn);
common::Hash BlockHash(const DNHashValue& v);
common::Hash BlockHashNotWithName(const DN& dn);
common::Hash BlockHashNotWithName(const DNHashValue& v);
common::Hash BlockHash(const Web3RequestMessage& m);
common::Hash BlockHash(const Web3ReplyMessage& m);

// The node-row root of a payload: zero without rows; "HashNode: %d attributes for %d
// entries" when rows and codes differ in number.
brova::Result<common::Hash> HashNode(const std::vector<Node>& rows,
                                     const std::vector<Attr>& codes);

// The hash that orders rows of one DID: ID, Signature and connector entries, each followed
// by a zero byte. Zero for an absent row.
common::Hash RowItemHash(const Node* row);

// A transaction-list root: SHA-256 over each transaction's hash and Signature; zero for an
// empty list.
common::Hash HashTX(const std::vector<TX>& list);

// The four payload roots.
struct Roots {
  common::Hash PK{};
  common::Hash Founders{};
  common::Hash TX{};
  common::Hash Name{};
};
brova::Result<Roots> RootsOf(const Payload& p);

// The hash a payload records in its Hash field.
brova::Result<common::Hash> PayloadHash(const Payload& p);

// The canonical bytes of a payload's replay labels and history.
Bytes replayBytes(const Payload& p);

// The organizer hash and the digest the committer signs; "no payload" for an absent one.
brova::Result<common::Hash> OrgHash(const Payload* p);
brova::Result<common::Hash> OrgDigest(const Payload* p);
// PayloadHash and OrgHash of one payload, its rows hashed once for both.
struct PayloadHashes {
  common::Hash payload{};
  common::Hash org{};
};
brova::Result<PayloadHashes> PayloadAndOrgHash(const Payload* p);

// The score step between rival payloads: +1 when a is better, -1 when b is, 0 when neither.
int OrgCompare(const Payload* a, const Payload* b);
// The same with both organizer hashes computed beforehand (none where OrgHash failed), for
// callers that compare one payload many times.
int OrgCompare(const Payload* a, const std::optional<common::Hash>& ha, const Payload* b,
               const std::optional<common::Hash>& hb);

// ---- Attendance proofs ----

// A sorted copy: absent entries first, then by DID, H, the bytes of HC, the bytes of Sig.
std::vector<std::optional<Attend>> SortedProofs(const std::vector<std::optional<Attend>>& list);
std::vector<Attend> SortedProofs(const std::vector<Attend>& list);
// The order SortedProofs sorts by.
bool ProofLess(const Attend& a, const Attend& b);

// The message an organizer-row member signs in an Attend.
common::Hash DDMessage(uint32_t h, const common::Hash& hc);

// A signature check: no error when sig is a valid signature of msg under did.
using Verifier =
    std::function<brova::Error(std::string_view did, ByteView msg, ByteView sig)>;

// True when the proof is present, has a DID and a Sig, and its Sig verifies over
// DDMessage(H, HC). Without a verifier the BLS check of the DID's public key is used.
bool SignedBy(const Attend* proof, const Verifier& verify = {});

}  // namespace blockchain
