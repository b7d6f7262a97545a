/*
 * Feeds record fields into SHA-256 in a fixed order, so the sequence and width of the Put calls
 * are the format itself: moving, adding or dropping one changes the hashes. A HashStream gathers
 * small writes in a buffer and holds a digest context from construction to destruction. Payload
 * hashing works upwards: lists give roots, and the height, roots and replay digest form one
 * commitment that the payload hash and the organizer hash share. OrgCompare ranks payloads by that
 * organizer hash, and attendance proofs are sorted before they are hashed so that their order in a
 * list does not matter.
 */
#include "blockchain/model/hash_rules.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "blockchain/model/registries.h"
#include "brova/base/format.h"
#include "brova/base/json_writer.h"
#include "utils/bls.h"

namespace blockchain {

namespace {


const EVP_MD* Sha256Md() {
  // Fetched once: the implicit fetch of EVP_sha256() takes a lock on every init.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Lowest byte first, whatever the host's byte order: the 32-bit value 0x01020304 is stored as 04
// 03 02 01.
template <class U>
void StoreLE(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Highest byte first: 0x01020304 is stored as 01 02 03 04. The width comes from the argument's
// type, so callers that need a fixed width must pass that type.
template <class U>
void StoreBE(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
}

bool IsZero(const common::Hash& h) {
  return std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; });
}

const BlockHeader& ZeroHeader() {
  static const BlockHeader zero;
  return zero;
}

void WriteProof(HashStream& s, const Attend& a) {
  s.PutRaw(a.DID);
  s.PutUint32(a.H);
  s.PutHash(a.HC);
  s.PutRaw(ByteView(a.Sig));
}

// Writes the proofs in SortedProofs order without copying them; most lists arrive sorted.
template <class List, class Get>
void WriteSortedProofs(HashStream& s, const List& list, Get get) {
  const auto less = [&](const auto& x, const auto& y) { return ProofLess(*get(x), *get(y)); };
  if (std::is_sorted(list.begin(), list.end(), less)) {
    for (const auto& p : list) WriteProof(s, *get(p));
    return;
  }
  // Sorts pointers, so the caller's list stays as it is. An unstable sort is enough: ProofLess
  // compares the same four fields that WriteProof writes, so proofs that tie give identical bytes
  // in either order.
  std::vector<const Attend*> order;
  order.reserve(list.size());
  for (const auto& p : list) order.push_back(get(p));
  std::sort(order.begin(), order.end(),
            [](const Attend* x, const Attend* y) { return ProofLess(*x, *y); });
  for (const Attend* a : order) WriteProof(s, *a);
}

}  // namespace

// ---- HashStream ----

HashStream::HashStream() : ctx_(binarySerializer().Take()) {
  // Starts a new digest, whatever state the context was left in.
  EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr);
}

HashStream::~HashStream() { binarySerializer().Give(ctx_); }

void HashStream::Put(const uint8_t* p, size_t n) {
  // Compares against the free space instead of adding n to used_, so a huge n cannot overflow the
  // sum.
  if (n <= buf_.size() - used_) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return;
  }
  // The buffered bytes are older than p, so they have to reach the digest first.
  Flush();
  // A piece that would fill the buffer goes straight to the digest; a smaller one starts the
  // emptied buffer.
  if (n >= buf_.size()) {
    EVP_DigestUpdate(ctx_, p, n);
    return;
  }
  std::memcpy(buf_.data(), p, n);
  used_ = n;
}

void HashStream::Flush() {
  if (used_ > 0) EVP_DigestUpdate(ctx_, buf_.data(), used_);
  used_ = 0;
}

void HashStream::PutUint32(uint32_t v) {
  uint8_t b[4];
  StoreLE(b, v);
  Put(b, 4);
}

void HashStream::PutUint64(uint64_t v) {
  uint8_t b[8];
  StoreLE(b, v);
  Put(b, 8);
}

void HashStream::PutUint16BE(uint16_t v) {
  uint8_t b[2];
  StoreBE(b, v);
  Put(b, 2);
}

void HashStream::PutUint32BE(uint32_t v) {
  uint8_t b[4];
  StoreBE(b, v);
  Put(b, 4);
}

void HashStream::PutUint64BE(uint64_t v) {
  uint8_t b[8];
  StoreBE(b, v);
  Put(b, 8);
}

void HashStream::PutTexts(const std::vector<std::string>& list) {
  for (const std::string& t : list) PutRaw(t);
}

void HashStream::PutSignaturePairs(const std::vector<SignaturePair>& list) {
  for (const SignaturePair& p : list) PutRaw(ByteView(p.Signature));
}

// Written as one compact JSON object, such as {"a":1,"b":2}, with keys in the map's ascending
// order, so equal maps give equal text. An empty map still writes {}.
void HashStream::PutTextMap(const std::map<std::string, uint32_t>& map) {
  brova::json::Writer w;
  w.Char('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) w.Char(',');
    first = false;
    w.String(k);
    w.Char(':');
    w.Uint(v);
  }
  w.Char('}');
  PutRaw(w.text());
}

// Ends the stream: the digest is finalized here, so nothing may be put in and no second sum taken
// afterwards.
common::Hash HashStream::Sum() {
  Flush();
  common::Hash out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &n);
  return out;
}

common::Hash Sha256(ByteView data) {
  HashStream s;
  s.PutRaw(data);
  return s.Sum();
}

common::Hash Sha256(std::string_view data) {
  HashStream s;
  s.PutRaw(data);
  return s.Sum();
}

// ---- Record hashes ----

common::Hash BlockHash(const BlockHeader& h) {
  // The payload enters through its four roots alone. PutUint32 is little-endian, unlike the
  // big-endian height in WriteCommitment, so the two forms cannot be swapped.
  HashStream s;
  s.PutUint32(h.Type);
  s.PutUint32(h.Height);
  s.PutInt64(h.Timestamp);
  s.PutHash(h.PrevHash);
  s.PutRaw(h.NodeID);
  s.PutRaw(h.CommitterID);
  s.PutHash(h.PKRoot);
  s.PutHash(h.FoundersRoot);
  s.PutHash(h.TXRoot);
  s.PutHash(h.NameRoot);
  return s.Sum();
}

// A block without a header gets the hash of a default header, not an error. Signature and payload
// take no part.
common::Hash BlockHash(const Block& b) { return BlockHash(b.Header ? *b.Header : ZeroHeader()); }

brova::Result<common::Hash> BlockHash(const ClockBlockHeader& h) {
  // Checked first because the getter passed to WriteSortedProofs dereferences each proof.
  for (const auto& p : h.OrgSigs) {
    if (!p) return brova::Fail(brova::Error::New("clock block: an absent attendance proof"));
  }
  HashStream s;
  s.PutRaw(h.NodeID);
  s.PutRaw(h.Address);
  s.PutUint32(h.Height);
  s.PutHash(h.NewBlockHash);
  s.PutInt64(h.Timestamp);
  s.PutBool(h.IsFull);
  s.PutUint32(h.Version);
  // An all-zero sum is left out altogether, so it hashes as if the field did not exist.
  if (!IsZero(h.RelSum)) s.PutHash(h.RelSum);
  WriteSortedProofs(s, h.OrgSigs, [](const std::optional<Attend>& p) { return &*p; });
  return s.Sum();
}

brova::Result<common::Hash> BlockHash(const ClockBlock& cb) {
  if (!cb.Header) return brova::Fail(brova::Error::New("clock block: no header"));
  return BlockHash(*cb.Header);
}

// The Signature field is not covered here; HashTX adds it beside this hash.
common::Hash BlockHash(const TX& tx) {
  HashStream s;
  s.PutRaw(tx.From);
  s.PutRaw(tx.To);
  s.PutUint64(tx.Balance);
  s.PutRaw(tx.Name);
  for (const CellRun& r : tx.Runs) {
    s.PutRaw(r.OC);
    s.PutUint32(r.Start);
    s.PutUint32(r.End);
  }
  s.PutRaw(ByteView(tx.OCSig));
  WriteSortedProofs(s, tx.Att, [](const Attend& a) { return &a; });
  // SlashOf counts only together with a non-empty Slash.
  if (!tx.Slash.empty()) {
    s.PutRaw(ByteView(tx.Slash));
    s.PutRaw(tx.SlashOf);
  }
  return s.Sum();
}

common::Hash BlockHash(const DN& dn) {
  HashStream s;
  s.PutRaw(dn.Name);
  s.PutRaw(dn.Key);
  s.PutRaw(dn.NodeID);
  s.PutInt64(dn.Timestamp);
  return s.Sum();
}

common::Hash BlockHash(const DNHashValue& v) { return BlockHash(v.DN); }

// Leaves out Key as well as Name, so records that differ in just those two hash alike.
common::Hash BlockHashNotWithName(const DN& dn) {
  HashStream s;
  s.PutRaw(dn.NodeID);
  s.PutInt64(dn.Timestamp);
  return s.Sum();
}

common::Hash BlockHashNotWithName(const DNHashValue& v) { return BlockHashNotWithName(v.DN); }

namespace {
void WriteWeb3Request(HashStream& s, uint32_t height, int64_t ts, const std::string& answerer,
                      const std::string& asker) {
  s.PutUint32(height);
  s.PutInt64(ts);
  s.PutRaw(answerer);
  s.PutRaw(asker);
}
}  // namespace

common::Hash BlockHash(const Web3RequestMessage& m) {
  HashStream s;
  WriteWeb3Request(s, m.Height, m.Timestamp, m.Answerer, m.Asker);
  return s.Sum();
}

// Begins with the same four fields as the request's hash, then adds the answer. Neighbors go in as
// listed, so their order matters.
common::Hash BlockHash(const Web3ReplyMessage& m) {
  HashStream s;
  WriteWeb3Request(s, m.Height, m.Timestamp, m.Answerer, m.Asker);
  s.PutRaw(m.Msg);
  s.PutTexts(m.Neighbors);
  return s.Sum();
}

brova::Result<common::Hash> HashNode(const std::vector<Node>& rows,
                                     const std::vector<Attr>& codes) {
  // No rows give the zero hash whatever codes holds, as this comes before the length check.
  if (rows.empty()) return common::Hash{};
  // The loop reads codes[i] for each row, so the lists must be equally long.
  if (rows.size() != codes.size()) {
    return brova::Fail(
        brova::Errorf("HashNode: %d attributes for %d entries", codes.size(), rows.size()));
  }
  HashStream s;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Node& n = rows[i];
    s.PutRaw(n.ID);
    s.PutHash(n.Hash);
    s.PutBool(n.IsFull);
    s.PutRaw(n.Address);
    if (n.Connectors) s.PutTexts(*n.Connectors);
    s.PutTexts(n.Centers);
    s.PutRaw(ByteView(n.Signature));
    // Only the low byte goes in, so codes must stay below 256 to be told apart.
    s.PutUint8(static_cast<uint8_t>(static_cast<uint32_t>(codes[i])));
    if (!n.Domain.empty()) {
      s.PutRaw("domain:");
      s.PutRaw(n.Domain);
    }
  }
  return s.Sum();
}

// Covers the ID, signature and connectors; a change of address or domain alone leaves it as it
// was. A zero byte closes each part, so the connectors "ab" and "a", "b" give different input.
common::Hash RowItemHash(const Node* row) {
  if (row == nullptr) return common::Hash{};
  HashStream s;
  s.PutRaw(row->ID);
  s.PutUint8(0);
  s.PutRaw(ByteView(row->Signature));
  s.PutUint8(0);
  if (row->Connectors) {
    for (const std::string& c : *row->Connectors) {
      s.PutRaw(c);
      s.PutUint8(0);
    }
  }
  return s.Sum();
}

// Takes each entry's hash and signature in list order, so reordering changes the root. An empty
// list gives the zero hash, not the SHA-256 of no bytes.
common::Hash HashTX(const std::vector<TX>& list) {
  if (list.empty()) return common::Hash{};
  HashStream s;
  for (const TX& tx : list) {
    s.PutHash(BlockHash(tx));
    s.PutRaw(ByteView(tx.Signature));
  }
  return s.Sum();
}

// Fails only when HashNode does, that is when Nodes and Attrs differ in length. With no founders,
// that root keeps its default.
brova::Result<Roots> RootsOf(const Payload& p) {
  Roots r;
  auto pk = HashNode(p.Nodes, p.Attrs);
  if (!pk) return brova::Fail(pk.error());
  r.PK = *pk;
  if (!p.Founders.empty()) {
    HashStream s;
    s.PutTexts(p.Founders);
    r.Founders = s.Sum();
  }
  r.TX = HashTX(p.TXs);
  r.Name = HashTX(p.Names);
  return r;
}

namespace {

bool HasReplay(const Payload& p) { return !p.Replay.empty() || !p.Hist.empty(); }

// Height and roots, then the replay digest when there is one: the common tail of the payload
// hash and the organizer hash.
void WriteCommitment(HashStream& s, const Payload& p, const Roots& roots,
                     const std::optional<common::Hash>& replay) {
  s.PutUint32BE(p.Height);
  s.PutHash(roots.PK);
  s.PutHash(roots.Founders);
  s.PutHash(roots.TX);
  s.PutHash(roots.Name);
  if (replay) s.PutHash(*replay);
}

std::optional<common::Hash> ReplayDigest(const Payload& p) {
  // Without this, a payload with no replay data would commit to the digest of two zero counts
  // instead of adding nothing.
  if (!HasReplay(p)) return std::nullopt;
  return Sha256(ByteView(replayBytes(p)));
}

brova::Error WritePayloadCommitment(HashStream& s, const Payload& p) {
  auto roots = RootsOf(p);
  if (!roots) return roots.error();
  WriteCommitment(s, p, *roots, ReplayDigest(p));
  return {};
}

}  // namespace

// The payload's CommitterID, Timestamp and stored Hash are not covered, so setting Hash afterwards
// does not change the result.
brova::Result<common::Hash> PayloadHash(const Payload& p) {
  HashStream s;
  if (brova::Error err = WritePayloadCommitment(s, p)) return brova::Fail(err);
  return s.Sum();
}

// Lays out a count and the labels by Kind, then Index, followed by a count and the height-to-hash
// entries, all numbers big-endian. Labels that tie on both keys keep their list order, which then
// shows in the bytes.
Bytes replayBytes(const Payload& p) {
  std::vector<const ReplayRef*> labels;
  labels.reserve(p.Replay.size());
  for (const ReplayRef& r : p.Replay) labels.push_back(&r);
  std::stable_sort(labels.begin(), labels.end(), [](const ReplayRef* a, const ReplayRef* b) {
    if (a->Kind != b->Kind) return a->Kind < b->Kind;
    return a->Index < b->Index;
  });

  // A label takes 43 bytes and a history entry 36, so two labels and one entry need 4 + 86 + 4 +
  // 36 = 130. The buffer is sized once and the writes below are unchecked, so this sum must change
  // along with them.
  Bytes out(4 + labels.size() * (1 + 4 + 4 + 2 + 32) + 4 + p.Hist.size() * (4 + 32));
  uint8_t* w = out.data();
  StoreBE(w, static_cast<uint32_t>(labels.size()));
  w += 4;
  for (const ReplayRef* r : labels) {
    *w++ = static_cast<uint8_t>(r->Kind);
    // The fixed offsets after the kind byte hold while Index and FromH are 32-bit, since StoreBE
    // writes the full width of its argument.
    StoreBE(w, r->Index);
    StoreBE(w + 4, r->Pos.FromH);
    StoreBE(w + 8, static_cast<uint16_t>(r->Pos.Ord));
    std::memcpy(w + 10, r->Pos.Hash.data(), 32);
    w += 42;
  }
  // A std::map iterates its heights in ascending order already.
  StoreBE(w, static_cast<uint32_t>(p.Hist.size()));
  w += 4;
  for (const auto& [height, hash] : p.Hist) {
    StoreBE(w, height);
    std::memcpy(w + 4, hash.data(), 32);
    w += 36;
  }
  return out;
}

brova::Result<common::Hash> OrgHash(const Payload* p) {
  if (p == nullptr) return brova::Fail(brova::Error::New("no payload"));
  HashStream s;
  // The leading tag makes this differ from PayloadHash, which covers the same commitment.
  s.PutRaw("zorvane-org|");
  if (brova::Error err = WritePayloadCommitment(s, *p)) return brova::Fail(err);
  return s.Sum();
}

// Gives the same values as PayloadHash and OrgHash but computes the roots and the replay digest
// once. The tag must stay the same as in OrgHash.
brova::Result<PayloadHashes> PayloadAndOrgHash(const Payload* p) {
  if (p == nullptr) return brova::Fail(brova::Error::New("no payload"));
  auto roots = RootsOf(*p);
  if (!roots) return brova::Fail(roots.error());
  const std::optional<common::Hash> replay = ReplayDigest(*p);
  HashStream payload, org;
  org.PutRaw("zorvane-org|");
  WriteCommitment(payload, *p, *roots, replay);
  WriteCommitment(org, *p, *roots, replay);
  return PayloadHashes{payload.Sum(), org.Sum()};
}

// Binds the organizer hash to the committer and the time, neither of which OrgHash covers.
brova::Result<common::Hash> OrgDigest(const Payload* p) {
  auto h = OrgHash(p);
  if (!h) return brova::Fail(h.error());
  HashStream s;
  s.PutRaw("zorvane-orgsig|");
  // p is not null here, because OrgHash has already failed for a null payload.
  s.PutRaw(p->CommitterID);
  s.PutRaw("|");
  s.PutInt64BE(p->Timestamp);
  s.PutHash(*h);
  return s.Sum();
}

namespace {

size_t OrgCount(const Payload* p) {
  return p == nullptr ? 0 : p->TXs.size() + p->Nodes.size() + p->Names.size();
}

std::optional<common::Hash> OrgHashOr(const Payload* p) {
  auto h = OrgHash(p);
  if (!h) return std::nullopt;
  return *h;
}

}  // namespace

int OrgCompare(const Payload* a, const Payload* b) {
  // Payloads of different sizes are told apart without hashing them.
  const size_t ca = OrgCount(a), cb = OrgCount(b);
  // The larger payload wins: 5 entries against 3 gives 1 without any hashing.
  if (ca != cb) return ca > cb ? 1 : -1;
  return OrgCompare(a, OrgHashOr(a), b, OrgHashOr(b));
}

int OrgCompare(const Payload* a, const std::optional<common::Hash>& ha, const Payload* b,
               const std::optional<common::Hash>& hb) {
  const size_t ca = OrgCount(a), cb = OrgCount(b);
  if (ca != cb) return ca > cb ? 1 : -1;
  // A payload whose hash failed loses to one that has a hash; two failures tie and leave the
  // choice to the caller's next step.
  if (!ha && !hb) return 0;
  if (!ha) return -1;
  if (!hb) return 1;
  // Negated so that the hash Compare puts first is the better one.
  return -common::Compare(*ha, *hb);
}

// ---- Attendance proofs ----

bool ProofLess(const Attend& a, const Attend& b) {
  if (int c = a.DID.compare(b.DID); c != 0) return c < 0;
  if (a.H != b.H) return a.H < b.H;
  if (int c = std::memcmp(a.HC.data(), b.HC.data(), a.HC.size()); c != 0) return c < 0;
  return std::lexicographical_compare(a.Sig.begin(), a.Sig.end(), b.Sig.begin(), b.Sig.end());
}

std::vector<std::optional<Attend>> SortedProofs(const std::vector<std::optional<Attend>>& list) {
  std::vector<std::optional<Attend>> out = list;
  std::stable_sort(out.begin(), out.end(),
                   [](const std::optional<Attend>& a, const std::optional<Attend>& b) {
                     // Absent proofs go first, and two absent ones count as equal, which the sort
                     // needs for a consistent order.
                     if (!a || !b) return !a && b.has_value();
                     return ProofLess(*a, *b);
                   });
  return out;
}

std::vector<Attend> SortedProofs(const std::vector<Attend>& list) {
  std::vector<Attend> out = list;
  std::stable_sort(out.begin(), out.end(), ProofLess);
  return out;
}

common::Hash DDMessage(uint32_t h, const common::Hash& hc) {
  HashStream s;
  s.PutRaw("zorvane-dd|");
  s.PutUint32BE(h);
  s.PutHash(hc);
  return s.Sum();
}

bool SignedBy(const Attend* proof, const Verifier& verify) {
  // Refuses an incomplete proof before any verifier is called.
  if (proof == nullptr || proof->DID.empty() || proof->Sig.empty()) return false;
  const common::Hash msg = DDMessage(proof->H, proof->HC);
  const ByteView m(msg.data(), msg.size());
  const ByteView sig(proof->Sig);
  // The verifier returns an error that is empty on success, hence the negation. When no verifier
  // is given, the library check below is used.
  if (verify) return !verify(proof->DID, m, sig);
  return !utils::VerifyStrofPublic(proof->DID, m, sig);
}

}  // namespace blockchain
