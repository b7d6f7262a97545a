/*
 * Checks each hash rule against a byte stream spelled out by hand. A test fills a record, lists in
 * an Expected the bytes that should enter the hash, in order, and compares the two digests. Tables
 * of small changes then show which fields move a hash and which are outside it. Later tests build
 * on earlier rules: payload hashes use the roots, and organizer hashes and comparisons use the
 * payload's roots and counts. The proofs are tested for their order, their message and the checks
 * made before a verifier is called.
 */
#include "blockchain/model/hash_rules.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brova/base/bn256_suite.h"
#include "utils/bls.h"

namespace blockchain {
namespace {

// Repeats one letter to a DID's full length, so two of these compare by their letter alone.
std::string FakeDID(char c) { return std::string(256, c); }

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// The expected streams, written out by hand, independent of HashStream.
struct Expected {
  Bytes b;
  // Appends the low n bytes, lowest first: LE(0x01020304, 4) gives 04 03 02 01. Negative numbers
  // are cast to uint64_t by the caller, so -2 gives fe followed by ff bytes.
  Expected& LE(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Appends the low n bytes, highest first: BE(0x0102, 2) gives 01 02.
  Expected& BE(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Adds neither a length nor a separator. Where a rule has one, the test has to write it out.
  Expected& Raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Expected& Raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Expected& H(const common::Hash& h) {
    b.insert(b.end(), h.begin(), h.end());
    return *this;
  }
  // Digests with OpenSSL in one call, not through HashStream. The bytes stay as they are, so a
  // stream can be summed, copied and extended to form the next expectation.
  common::Hash Sum() const {
    common::Hash out{};
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
  }
};

// Each field gets a value that gives it away: the height has four different bytes, the timestamp
// is negative, and every root is filled with its own byte, so a swapped field or byte order
// changes the digest.
BlockHeader SampleHeader() {
  BlockHeader h;
  h.Type = 1;
  h.Height = 0x01020304;
  h.Timestamp = -2;
  h.PrevHash = Filled(0xaa);
  h.NodeID = "author";
  h.CommitterID = "committer";
  h.PKRoot = Filled(1);
  h.FoundersRoot = Filled(2);
  h.TXRoot = Filled(3);
  h.NameRoot = Filled(4);
  return h;
}

TEST(HashStream, LargeAndSmallWritesMatchOneShot) {
  // Pieces around the internal buffer's size must digest exactly like one write.
  Bytes all;
  HashStream s;
  for (size_t n : {0, 1, 511, 512, 513, 3, 2000, 7}) {
    // The fill is the low byte of the size, so 511 gives 0xff and 513 gives 0x01. The size 0
    // checks that an empty write adds nothing.
    Bytes piece(n, static_cast<uint8_t>(n));
    s.PutRaw(ByteView(piece));
    all.insert(all.end(), piece.begin(), piece.end());
  }
  Expected e;
  e.b = all;
  EXPECT_EQ(s.Sum(), e.Sum());
  EXPECT_EQ(Sha256(ByteView(all)), e.Sum());
}

TEST(HashStream, ElementEncodings) {
  HashStream s;
  s.PutUint8(0xfe);
  s.PutUint32(0x01020304);
  s.PutInt32(-1);
  s.PutInt(0x1122334455667788);  // an int: its low 32 bits
  s.PutUint64(0x0102030405060708);
  s.PutInt64(-2);
  s.PutBool(true);
  s.PutBool(false);
  s.PutTexts({"ab", "", "c"});
  s.PutSignaturePairs({SignaturePair{"ignored", {9, 8}}, SignaturePair{"x", {7}}});
  s.PutTextMap({{"b", 2}, {"<a>", 1}});
  s.PutUint16BE(0x0102);
  s.PutUint32BE(0x01020304);
  s.PutInt64BE(-2);
  Expected e;
  e.LE(0xfe, 1).LE(0x01020304, 4).LE(0xffffffff, 4).LE(0x55667788, 4);
  e.LE(0x0102030405060708, 8).LE(static_cast<uint64_t>(-2), 8).LE(1, 1).LE(0, 1);
  // Texts are joined bare, so "ab", "" and "c" become "abc". Of each signature pair only the
  // signature enters, not the text before it.
  e.Raw("abc").Raw(Bytes{9, 8, 7});
  // The map enters as JSON with its keys sorted and the angle brackets escaped.
  e.Raw(R"({"\u003ca\u003e":1,"b":2})");
  e.BE(0x0102, 2).BE(0x01020304, 4).BE(static_cast<uint64_t>(-2), 8);
  EXPECT_EQ(s.Sum(), e.Sum());
}

TEST(BlockHashes, HeaderStream) {
  const BlockHeader h = SampleHeader();
  Expected e;
  e.LE(1, 4).LE(0x01020304, 4).LE(static_cast<uint64_t>(-2), 8).H(Filled(0xaa));
  e.Raw("author").Raw("committer").H(Filled(1)).H(Filled(2)).H(Filled(3)).H(Filled(4));
  EXPECT_EQ(BlockHash(h), e.Sum());

  // Only the header enters a block's hash.
  Block b;
  b.Header = std::make_shared<BlockHeader>(h);
  b.Signature = Bytes{1, 2, 3};
  b.Payload = std::make_shared<Payload>();
  b.Payload->Height = 9;
  EXPECT_EQ(BlockHash(b), e.Sum());
  b.Header = nullptr;
  // A block without a header hashes like one with a default header; no error is given, unlike for
  // a clock block.
  EXPECT_EQ(BlockHash(b), BlockHash(BlockHeader{}));
}

Attend Proof(char did, uint32_t h, uint8_t hc, Bytes sig) {
  return Attend{FakeDID(did), h, Filled(hc), std::move(sig)};
}

TEST(BlockHashes, ClockBlock) {
  ClockBlockHeader h;
  h.NodeID = "n";
  h.Address = "1.2.3.4:17939";
  h.Height = 7;
  h.NewBlockHash = Filled(5);
  h.Timestamp = 99;
  h.IsFull = true;
  h.Version = 194;
  Expected seven;
  // The fixed part of the stream: seven fields in this order, integers in little-endian.
  seven.Raw("n").Raw("1.2.3.4:17939").LE(7, 4).H(Filled(5)).LE(99, 8).LE(1, 1).LE(194, 4);
  EXPECT_EQ(*BlockHash(h), seven.Sum());

  // A release sum enters only when it is not zero.
  ClockBlockHeader with_sum = h;
  // The sum follows directly after the version and, as its stream shows, carries no marker of its
  // own.
  with_sum.RelSum = Filled(6);
  Expected with_sum_stream = seven;
  with_sum_stream.H(Filled(6));
  EXPECT_EQ(*BlockHash(with_sum), with_sum_stream.Sum());

  // Proofs enter sorted, so their order in the list does not matter.
  const Attend p1 = Proof('b', 3, 1, {1});
  const Attend p2 = Proof('a', 4, 2, {2, 2});
  h.OrgSigs = {p1, p2};
  ClockBlockHeader reordered = h;
  reordered.OrgSigs = {p2, p1};
  Expected proofs = seven;
  // The proof of 'a' comes first although its height, 4, is above the 3 of 'b': the DID decides
  // before the height does.
  proofs.Raw(FakeDID('a')).LE(4, 4).H(Filled(2)).Raw(Bytes{2, 2});
  proofs.Raw(FakeDID('b')).LE(3, 4).H(Filled(1)).Raw(Bytes{1});
  EXPECT_EQ(*BlockHash(h), proofs.Sum());
  EXPECT_EQ(*BlockHash(reordered), proofs.Sum());

  // Signature, carried block, raw bytes and counts are outside the hash.
  ClockBlock cb;
  *cb.Header = h;
  cb.Signature = {1};
  cb.Raw = {2};
  cb.Counts.TXs = 3;
  cb.NewBlock = std::make_shared<Block>();
  EXPECT_EQ(*BlockHash(cb), proofs.Sum());

  // An absent proof or header is refused, not hashed.
  h.OrgSigs.push_back(std::nullopt);
  auto refused = BlockHash(h);
  ASSERT_FALSE(refused.has_value());
  // The exact text is checked, so rewording the message means changing this line too.
  EXPECT_EQ(refused.error().Message(), "clock block: an absent attendance proof");
  cb.Header = nullptr;
  EXPECT_FALSE(BlockHash(cb).has_value());
}

TX SampleTX() {
  TX tx;
  tx.From = "from";
  tx.To = "to";
  tx.Balance = 0x0102030405060708;
  tx.Name = "nm";
  tx.Runs = {CellRun{"oc1", 1, 2}, CellRun{"oc2", 3, 4}};
  tx.OCSig = {0xee};
  // The proofs are listed out of order on purpose; the expected streams have 'a' before 'c'.
  tx.Att = {Proof('c', 9, 3, {3}), Proof('a', 8, 4, {4})};
  tx.Signature = {0x55};
  return tx;
}

TEST(BlockHashes, TransactionTable) {
  const TX base = SampleTX();
  Expected e;
  e.Raw("from").Raw("to").LE(0x0102030405060708, 8).Raw("nm");
  e.Raw("oc1").LE(1, 4).LE(2, 4).Raw("oc2").LE(3, 4).LE(4, 4).Raw(Bytes{0xee});
  e.Raw(FakeDID('a')).LE(8, 4).H(Filled(4)).Raw(Bytes{4});
  e.Raw(FakeDID('c')).LE(9, 4).H(Filled(3)).Raw(Bytes{3});
  EXPECT_EQ(BlockHash(base), e.Sum());

  TX slash = base;
  slash.Slash = {'{', '}'};
  slash.SlashOf = "culprit";
  Expected slash_stream = e;
  // A slash adds its bytes and then the culprit at the very end. Without Slash, SlashOf stays out
  // of the hash, as the table below shows.
  slash_stream.Raw("{}").Raw("culprit");
  EXPECT_EQ(BlockHash(slash), slash_stream.Sum());

  struct Case {
    const char* what;
    void (*change)(TX&);
    bool same;
  };
  // The flag says whether the hash must stay the same. Fields are joined without boundaries, so
  // moving "from" out of From and into To leaves the bytes "fromto" and therefore the same hash.
  const Case cases[] = {
      {"signature", [](TX& t) { t.Signature = {1, 2, 3}; }, true},
      {"proof order", [](TX& t) { std::reverse(t.Att.begin(), t.Att.end()); }, true},
      {"SlashOf without Slash", [](TX& t) { t.SlashOf = "someone"; }, true},
      {"run order", [](TX& t) { std::reverse(t.Runs.begin(), t.Runs.end()); }, false},
      {"balance", [](TX& t) { t.Balance++; }, false},
      {"OCSig", [](TX& t) { t.OCSig.clear(); }, false},
      {"a proof's signature", [](TX& t) { t.Att[0].Sig = {7}; }, false},
      {"From into To", [](TX& t) { t.To = t.From + t.To; t.From.clear(); }, true},
  };
  for (const Case& c : cases) {
    TX t = base;
    c.change(t);
    EXPECT_EQ(BlockHash(t) == BlockHash(base), c.same) << c.what;
  }
}

Node SampleRow(const std::string& id) {
  Node n;
  n.ID = id;
  n.Hash = Filled(7);
  n.IsFull = true;
  n.Address = "1.2.3.4:5";
  n.Connectors = std::vector<std::string>{"x|1", "y|2"};
  n.Centers = {"z|3"};
  n.Signature = {0x11, 0x22};
  return n;
}

TEST(NodeRoot, Table) {
  // Without rows the root is the zero hash, even with three attributes left over: the count check
  // does not apply to an empty list.
  auto none = HashNode({}, {Attr::REGISTRATION, Attr::UPDATE, Attr{3}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, common::Hash{});

  auto mismatch = HashNode({SampleRow("a"), SampleRow("b")}, {Attr::REGISTRATION});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "HashNode: 1 attributes for 2 entries");

  const Node row = SampleRow("a");
  Expected e;
  e.Raw("a").H(Filled(7)).LE(1, 1).Raw("1.2.3.4:5").Raw("x|1y|2").Raw("z|3");
  // The attribute code closes the row as one byte, 2 for UPDATE.
  e.Raw(Bytes{0x11, 0x22}).LE(2, 1);
  EXPECT_EQ(*HashNode({row}, {Attr::UPDATE}), e.Sum());

  // Codes enter as their low byte.
  EXPECT_EQ(*HashNode({row}, {Attr{0x102}}), e.Sum());

  struct Case {
    const char* what;
    void (*change)(Node&);
    bool same;
  };
  // Two of the rows rest on missing boundaries. "x|1y" and "|2" join to the same "x|1y|2" as the
  // original connectors, and so does an address that has swallowed both once the list is absent.
  // Names and heights do not enter at all.
  const Case cases[] = {
      {"names", [](Node& n) { n.Names = {"bob|3"}; n.NamesHeight = 3; }, true},
      {"heights", [](Node& n) { n.RegHeight = 1; n.AddrHeight = 2; n.ConnectorsHeight = 3; }, true},
      {"absent connectors", [](Node& n) { n.Connectors.reset(); n.Address += "x|1y|2"; }, true},
      {"domain", [](Node& n) { n.Domain = "example.org"; }, false},
      {"connector split", [](Node& n) { n.Connectors = std::vector<std::string>{"x|1y", "|2"}; }, true},
      {"full flag", [](Node& n) { n.IsFull = false; }, false},
  };
  for (const Case& c : cases) {
    Node n = row;
    c.change(n);
    EXPECT_EQ(*HashNode({n}, {Attr::UPDATE}) == e.Sum(), c.same) << c.what;
  }
  Node with_domain = row;
  with_domain.Domain = "d.org";
  Expected d = e;
  // A domain comes after the attribute byte, behind its own prefix. A row without one adds
  // nothing, so its stream ends at the attribute.
  d.Raw("domain:").Raw("d.org");
  EXPECT_EQ(*HashNode({with_domain}, {Attr::UPDATE}), d.Sum());
}

TEST(NodeRoot, RowItemHash) {
  // An absent row gives the zero hash, not an error.
  EXPECT_EQ(RowItemHash(nullptr), common::Hash{});
  const Node row = SampleRow("a");
  Expected e;
  // A zero byte ends the ID, the signature and each connector. The address, the centers and the
  // row's own hash are not part of this stream.
  e.Raw("a").LE(0, 1).Raw(Bytes{0x11, 0x22}).LE(0, 1).Raw("x|1").LE(0, 1).Raw("y|2").LE(0, 1);
  EXPECT_EQ(RowItemHash(&row), e.Sum());
  // Unlike the node-row root, a connector boundary shows.
  Node split = row;
  split.Connectors = std::vector<std::string>{"x|1y", "|2"};
  EXPECT_NE(RowItemHash(&split), RowItemHash(&row));
}

TEST(PayloadRoots, RootsAndPayloadHash) {
  Payload p;
  p.Height = 0x0a0b0c0d;
  Expected empty;
  empty.BE(0x0a0b0c0d, 4);
  // After the height come four roots of 32 bytes, all zero for an empty payload. The height is
  // big-endian here but little-endian in the header's hash.
  empty.b.resize(4 + 128, 0);
  EXPECT_EQ(*PayloadHash(p), empty.Sum());

  p.Founders = {"f1", "f2"};
  p.TXs = {SampleTX()};
  Roots r = *RootsOf(p);
  Expected founders;
  founders.Raw("f1f2");
  EXPECT_EQ(r.Founders, founders.Sum());
  Expected txs;
  // Each transaction adds its hash and then its signature, with nothing between them.
  txs.H(BlockHash(p.TXs[0])).Raw(Bytes{0x55});
  EXPECT_EQ(r.TX, txs.Sum());
  EXPECT_EQ(HashTX(p.TXs), txs.Sum());
  EXPECT_EQ(r.Name, common::Hash{});
  EXPECT_EQ(r.PK, common::Hash{});

  // The founders root follows the order of the founders.
  Payload swapped = p;
  swapped.Founders = {"f2", "f1"};
  EXPECT_NE(RootsOf(swapped)->Founders, r.Founders);
  // The transaction root covers the signature, unlike the transaction hash.
  Payload resigned = p;
  resigned.TXs[0].Signature = {0x56};
  EXPECT_NE(RootsOf(resigned)->TX, r.TX);

  // History changes the payload hash: the replay digest is appended.
  const common::Hash plain = *PayloadHash(p);
  Payload with_hist = p;
  with_hist.Hist[3] = Filled(9);
  Expected hist;
  // The stream of a payload without history is kept whole, with the roots in the order PK,
  // founders, transactions, names, and one more digest follows it.
  hist.BE(0x0a0b0c0d, 4).H(r.PK).H(r.Founders).H(r.TX).H(r.Name);
  hist.H(Sha256(ByteView(replayBytes(with_hist))));
  EXPECT_EQ(*PayloadHash(with_hist), hist.Sum());
  EXPECT_NE(plain, hist.Sum());

  // Roots that cannot be computed give no payload hash.
  p.Nodes = {SampleRow("a")};
  EXPECT_FALSE(PayloadHash(p).has_value());
}

TEST(Replay, Bytes) {
  Payload p;
  // Two counts of four bytes each, both zero.
  EXPECT_EQ(replayBytes(p), Bytes(8, 0));

  ReplayRef a;
  a.Kind = 2;
  a.Index = 0;
  a.Pos = ReplayPos{5, 65537, Filled(1)};
  ReplayRef b;
  b.Kind = 0;
  b.Index = 3;
  b.Pos = ReplayPos{0x0102, 2, Filled(2)};
  ReplayRef c = b;
  c.Index = 1;
  // Given as a, b, c but written as c, b, a: sorted by Kind and then by Index, so (0,1), (0,3),
  // (2,0).
  p.Replay = {a, b, c};
  p.Hist = {{9, Filled(3)}, {5, Filled(4)}};
  Expected e;
  // Each reference takes 1 + 4 + 4 + 2 + 32 = 43 bytes. With two counts and two history entries of
  // 36 bytes the whole is 4 + 129 + 4 + 72 = 209 bytes.
  e.BE(3, 4);
  e.LE(0, 1).BE(1, 4).BE(0x0102, 4).BE(2, 2).H(Filled(2));
  e.LE(0, 1).BE(3, 4).BE(0x0102, 4).BE(2, 2).H(Filled(2));
  e.LE(2, 1).BE(0, 4).BE(5, 4).BE(1, 2).H(Filled(1));  // Ord 65537 keeps its low 16 bits
  // History is written by ascending height, so 5 comes before 9 although 9 was listed first.
  e.BE(2, 4).BE(5, 4).H(Filled(4)).BE(9, 4).H(Filled(3));
  EXPECT_EQ(replayBytes(p), e.b);
}

TEST(Organizer, HashAndDigest) {
  EXPECT_EQ(OrgHash(nullptr).error().Message(), "no payload");
  EXPECT_EQ(OrgDigest(nullptr).error().Message(), "no payload");

  Payload p;
  p.Height = 3;
  p.CommitterID = "org";
  p.CommitterSig = {1};
  p.Timestamp = -5;
  Expected org;
  // A fixed tag leads, so this stream differs from the payload hash's stream even for the same
  // height and roots.
  org.Raw("zorvane-org|").BE(3, 4);
  org.b.resize(org.b.size() + 128, 0);
  EXPECT_EQ(*OrgHash(&p), org.Sum());

  // Neither hash covers the committer, its signature or its stamp.
  Payload other = p;
  other.CommitterID = "someone else";
  other.CommitterSig = {2};
  other.Timestamp = 7;
  EXPECT_EQ(*OrgHash(&other), *OrgHash(&p));

  Expected digest;
  digest.Raw("zorvane-orgsig|").Raw("org").Raw("|").BE(static_cast<uint64_t>(-5), 8);
  // The digest adds the committer and its stamp to the organizer hash, which enters as 32 raw
  // bytes. The committer's signature is left out.
  digest.H(org.Sum());
  EXPECT_EQ(*OrgDigest(&p), digest.Sum());
  EXPECT_NE(*OrgDigest(&other), *OrgDigest(&p));

  p.Nodes = {SampleRow("a")};
  // Both functions hand HashNode's error on unchanged, with no text of their own.
  EXPECT_EQ(OrgHash(&p).error().Message(), "HashNode: 0 attributes for 1 entries");
  EXPECT_EQ(OrgDigest(&p).error().Message(), "HashNode: 0 attributes for 1 entries");
}

TEST(Organizer, PayloadAndOrgHashInOnePass) {
  EXPECT_EQ(PayloadAndOrgHash(nullptr).error().Message(), "no payload");
  Payload plain;
  plain.Height = 4;
  plain.TXs = {TX{}};
  Payload replayed = plain;
  replayed.Hist = {{2, Filled(5)}};
  // Runs with and without history, because history lengthens the payload hash's stream. The
  // one-pass result must equal the separate functions in both cases.
  for (const Payload& p : {plain, replayed}) {
    const auto both = PayloadAndOrgHash(&p);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->payload, *PayloadHash(p));
    EXPECT_EQ(both->org, *OrgHash(&p));
  }
  Payload bad;
  bad.Nodes = {SampleRow("a")};
  EXPECT_EQ(PayloadAndOrgHash(&bad).error().Message(), "HashNode: 0 attributes for 1 entries");
}

TEST(Organizer, Compare) {
  Payload three;
  three.TXs = {SampleTX()};
  three.Names = {SampleTX()};
  three.Nodes = {SampleRow("a")};
  three.Attrs = {Attr::REGISTRATION};
  Payload two;
  two.TXs = {SampleTX(), SampleTX()};
  // The first payload counts one transaction, one name and one row, three in all, against two
  // transactions. The larger count wins, whatever kind the entries are.
  EXPECT_EQ(OrgCompare(&three, &two), 1);
  EXPECT_EQ(OrgCompare(&two, &three), -1);

  // Equal counts: the lower organizer hash, read from byte 31 down, wins.
  std::vector<Payload> singles;
  // Only the height differs, so every payload counts one entry and the organizer hash has to
  // decide.
  for (uint32_t h = 0; h < 8; ++h) {
    Payload p;
    p.Height = h;
    p.TXs = {SampleTX()};
    singles.push_back(p);
  }
  for (const Payload& a : singles) {
    for (const Payload& b : singles) {
      // Negated because the lower hash wins: Compare gives -1 for it and OrgCompare must give 1.
      // Running every ordered pair also checks that swapping the arguments flips the sign.
      const int want = -common::Compare(*OrgHash(&a), *OrgHash(&b));
      EXPECT_EQ(OrgCompare(&a, &b), want);
    }
    EXPECT_EQ(OrgCompare(&a, &a), 0);
  }

  // A payload whose hash fails loses to one whose hash does not.
  Payload broken;
  broken.Nodes = {SampleRow("a")};
  Payload one_tx;
  one_tx.TXs = {SampleTX()};
  // Both sides count one entry, the row here and the transaction there, so the comparison does
  // reach the hashes.
  EXPECT_EQ(OrgCompare(&broken, &one_tx), -1);
  EXPECT_EQ(OrgCompare(&one_tx, &broken), 1);
  EXPECT_EQ(OrgCompare(&broken, &broken), 0);
  // An absent payload counts nothing and has no hash.
  const Payload empty;
  // Both count zero, but the empty payload still has a hash and so beats the absent one.
  EXPECT_EQ(OrgCompare(&empty, nullptr), 1);
  EXPECT_EQ(OrgCompare(nullptr, nullptr), 0);
  EXPECT_EQ(OrgCompare(nullptr, &one_tx), -1);
}

TEST(Proofs, SortedOrder) {
  const std::vector<std::optional<Attend>> in = {
      Proof('b', 1, 1, {1}),        Proof('a', 10, 0, {0}),       std::nullopt,
      Proof('a', 9, 9, {9}),        Proof('a', 9, 1, {5, 1}),     Proof('a', 9, 1, {5}),
      Proof('a', 9, 1, {4, 9, 9}),
  };
  const auto sorted = SortedProofs(in);
  ASSERT_EQ(sorted.size(), in.size());
  EXPECT_FALSE(sorted[0].has_value());
  // The order is DID, then height as a number (9 before 10), then hash, then signature byte by
  // byte. {4, 9, 9} comes before {5}, and {5} before the longer {5, 1}. The absent proof sorts
  // ahead of them all.
  const std::vector<std::pair<uint32_t, Bytes>> want = {
      {9, {4, 9, 9}}, {9, {5}}, {9, {5, 1}}, {9, {9}}, {10, {0}}, {1, {1}}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sorted[i + 1]->H, want[i].first) << i;
    EXPECT_EQ(sorted[i + 1]->Sig, want[i].second) << i;
  }
  EXPECT_EQ(sorted.back()->DID, FakeDID('b'));
  EXPECT_FALSE(in[2].has_value());  // the input keeps its order
  EXPECT_EQ(in[0]->DID, FakeDID('b'));

  const std::vector<Attend> values = {Proof('a', 10, 0, {0}), Proof('a', 9, 9, {9})};
  // The overload for plain values sorts by the same rule and returns proofs that need no check for
  // absence.
  EXPECT_EQ(SortedProofs(values)[0].H, 9u);
}

TEST(Proofs, DDMessage) {
  Expected e;
  // The height is big-endian in the signed message, but little-endian when the same proof enters a
  // block or transaction hash.
  e.Raw("zorvane-dd|").BE(0x01020304, 4).H(Filled(7));
  EXPECT_EQ(DDMessage(0x01020304, Filled(7)), e.Sum());
}

TEST(Proofs, SignedBy) {
  int calls = 0;
  const Verifier counting = [&](std::string_view, ByteView, ByteView) {
    ++calls;
    return brova::Error();
  };
  const Verifier refusing = [](std::string_view, ByteView, ByteView) {
    return brova::Error::New("no");
  };
  Attend a = Proof('a', 3, 1, {1});
  EXPECT_TRUE(SignedBy(&a, counting));
  EXPECT_FALSE(SignedBy(&a, refusing));
  // Counts calls to show that the refusals below, for an absent proof, signature or DID, are made
  // before any verifier runs.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(SignedBy(nullptr, counting));
  Attend no_sig = a;
  no_sig.Sig.clear();
  EXPECT_FALSE(SignedBy(&no_sig, counting));
  Attend no_did = a;
  no_did.DID.clear();
  EXPECT_FALSE(SignedBy(&no_did, counting));
  EXPECT_EQ(calls, 1);

  // The default verifier checks a real BLS signature over the attendance message.
  const utils::BlsSign signer(utils::NewBlsKeyPair());
  Attend real;
  real.DID = signer.DID();
  real.H = 12;
  real.HC = Filled(3);
  const common::Hash msg = DDMessage(real.H, real.HC);
  real.Sig = *signer.Sign(ByteView(msg.data(), msg.size()));
  EXPECT_TRUE(SignedBy(&real));
  // The height is part of the signed message, so the signature for 12 must not pass for 13.
  real.H = 13;
  EXPECT_FALSE(SignedBy(&real));
}

TEST(OtherHashes, DomainNamesAndWeb3) {
  DNHashValue v;
  v.DN = DN{"name", "key", "node", 5, {1}};
  v.Height = 3;
  Expected full;
  full.Raw("name").Raw("key").Raw("node").LE(5, 8);
  Expected short_form;
  short_form.Raw("node").LE(5, 8);
  EXPECT_EQ(BlockHash(v), full.Sum());
  // Hashing the DN alone gives the same digest, so the Height beside it does not enter.
  EXPECT_EQ(BlockHash(v.DN), full.Sum());
  // The short form leaves out the name and the key and keeps only the node and the number after
  // it.
  EXPECT_EQ(BlockHashNotWithName(v), short_form.Sum());

  Web3ReplyMessage reply;
  reply.Height = 1;
  reply.Timestamp = 2;
  reply.Answerer = "ans";
  reply.Asker = "ask";
  reply.Msg = "m";
  reply.Neighbors = {"n1", "n2"};
  Expected req;
  req.LE(1, 4).LE(2, 8).Raw("ans").Raw("ask");
  Web3RequestMessage request{1, 2, "ans", "ask"};
  EXPECT_EQ(BlockHash(request), req.Sum());
  // A reply's stream is the request's stream followed by the message and the neighbors, joined
  // without separators.
  Expected rep = req;
  rep.Raw("m").Raw("n1n2");
  EXPECT_EQ(BlockHash(reply), rep.Sum());
}

}  // namespace
}  // namespace blockchain
