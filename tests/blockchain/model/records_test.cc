/*
 * Fixes the outward forms of the chain records: JSON keys and their order, decoding, deep copies,
 * printed text, and which types are registered as messages. The tests share sample blocks with
 * most fields filled, so a lost or shared field shows up as a difference. JSON is inspected
 * through the external tool jq, and that test is skipped when it is absent. The text tests run
 * with the time zone set to UTC because stamps are printed as times.
 */
#include "blockchain/model/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/json.h"
#include "brova/network/encoding.h"
#include "brova/base/record.h"
#include "testing/run_command.h"
#include "utils/short_form.h"

namespace blockchain {
namespace {

std::string FakeDID(char c) { return std::string(256, c); }

// The forward hex of a hash of 32 bytes 0x01.
std::string Hex01() {
  // 32 bytes at two digits give 64 characters, the text of Filled(1).
  std::string out;
  for (int i = 0; i < 32; ++i) out += "01";
  return out;
}

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// A full row with every field needed for an address: IsFull and Address belong together, since
// UDPAddr gives an empty text for a row that is not full.
Node Row(const std::string& id) {
  Node n;
  n.ID = id;
  n.Hash = Filled(3);
  n.IsFull = true;
  n.Address = "127.0.0.1:17939";
  n.Connectors = std::vector<std::string>{"c|1"};
  n.Signature = {9, 9};
  return n;
}

TX Transfer(const std::string& from, const std::string& to, uint64_t amount) {
  TX tx;
  tx.From = from;
  tx.To = to;
  tx.Balance = amount;
  tx.Signature = {1, 2, 3};
  return tx;
}

// Order matters while building: the payload is filled first, its hash is computed from that, and
// the header takes its roots from the finished payload. A field changed after ActiveHeader could
// leave the header out of step. The payload's Height 4 and the header's 5 differ, so a test can
// tell which one was printed.
Block ActiveBlock() {
  auto p = std::make_shared<Payload>();
  p->Height = 4;
  p->Nodes = {Row(FakeDID('a'))};
  p->Attrs = {Attr::REGISTRATION};
  p->TXs = {Transfer(FakeDID('a'), FakeDID('b'), 5)};
  TX name = Transfer(FakeDID('a'), "", 100);
  name.Name = "alice";
  p->Names = {name};
  p->CommitterID = FakeDID('c');
  p->CommitterSig = {7};
  p->Timestamp = 123;
  p->Founders = {FakeDID('d')};
  ReplayRef r;
  r.Kind = kReplayTX;
  r.Index = 0;
  r.Pos.FromH = 7;
  r.Pos.Ord = 1;
  r.Pos.Hash = Filled(8);
  p->Replay = {r};
  // The history pins height 7 to the same hash the replay label names, so the two agree.
  p->Hist = {{7, Filled(8)}};
  auto hash = PayloadHash(*p);
  EXPECT_TRUE(hash.has_value());
  p->Hash = *hash;
  auto h = ActiveHeader(5, *p, FakeDID('e'), 1'700'000'000'000'000'000, Filled(1));
  EXPECT_TRUE(h.has_value());
  Block b;
  b.Header = std::make_shared<BlockHeader>(*h);
  // These two bytes are what the tests expect as "AAE=" in JSON and as 0001 in printed text.
  b.Signature = Bytes{0, 1};
  b.Payload = p;
  return b;
}

// The plain counterpart: a header with neither payload nor signature, both left absent.
Block PassiveBlock() {
  Block b;
  b.Header = std::make_shared<BlockHeader>(PassiveHeader(6, 99, Filled(2), FakeDID('f')));
  return b;
}

// jq's answer to `filter` over `json`, or nothing when jq is missing.
std::optional<std::string> Jq(const std::string& filter, const std::string& json) {
  // The shell's exit status tells whether jq exists; a non-zero one becomes an empty result, which
  // the caller treats as a reason to skip.
  if (std::system("command -v jq >/dev/null 2>&1") != 0) return std::nullopt;
  char path[] = "/tmp/records_test_XXXXXX";
  // mkstemp writes the chosen name over the six X characters, so `path` has to be a writable
  // array.
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  // The descriptor is not needed further, because the file is opened again by name.
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before jq
  // reads the file.
  std::ofstream(path) << json;
  // The filter stands in single quotes for the shell, so it may contain double quotes but no
  // single quote. With -c the answer is on one line, as the expected texts are written.
  const std::string cmd = "jq -c '" + filter + "' " + path;
  std::string out = testutil::TrimNewlines(testutil::RunCommand(cmd).out);
  std::remove(path);
  return out;
}

// Wraps an active block with matching height and hash in the header. `with_proofs` adds one entry
// to OrgSigs, which lets a test see the JSON key disappear when the list is empty.
ClockBlock SampleClockBlock(bool with_proofs) {
  ClockBlock cb;
  auto block = std::make_shared<Block>(ActiveBlock());
  cb.Header->NodeID = FakeDID('a');
  cb.Header->Address = "127.0.0.1:17939";
  cb.Header->Height = block->Head().Height;
  cb.Header->NewBlockHash = BlockHash(*block);
  cb.Header->Timestamp = 42;
  cb.Header->IsFull = true;
  cb.Header->Version = kVersion;
  if (with_proofs) {
    Attend a;
    a.DID = FakeDID('b');
    a.H = 3;
    a.HC = Filled(4);
    a.Sig = {5};
    cb.Header->OrgSigs = {a};
  }
  cb.Signature = {1, 2};
  cb.NewBlock = block;
  // Raw and Counts are filled so that the tests can see which of them JSON and copying leave out.
  cb.Raw = {'r', 'a', 'w'};
  cb.Counts.PKs = 1;
  return cb;
}

TEST(RecordsJson, KeysAndForms) {
  const std::string active = brova::json::Encode(ActiveBlock());
  const std::string passive = brova::json::Encode(PassiveBlock());
  // Only the ID is set, which shows the keys a row writes even when it has nothing to say. The
  // full row below adds the optional ones.
  Node bare;
  bare.ID = FakeDID('a');
  const std::string row = brova::json::Encode(bare);
  Node full = Row(FakeDID('a'));
  full.Centers = {"x|1"};
  full.Names = {"alice|3"};
  full.NamesHeight = 3;
  full.Domain = "example.org";
  const std::string full_row = brova::json::Encode(full);
  const std::string tx = brova::json::Encode(ActiveBlock().Payload->TXs[0]);
  // A paycheck has a payee, runs and attendances but no From.
  TX paycheck;
  paycheck.To = FakeDID('a');
  paycheck.Runs = {CellRun{FakeDID('b'), 1, 2}};
  paycheck.Att = {Attend{FakeDID('c'), 3, Filled(1), {1}}};
  const std::string pay = brova::json::Encode(paycheck);
  const std::string cb = brova::json::Encode(SampleClockBlock(true));
  const std::string cb_bare = brova::json::Encode(SampleClockBlock(false));

  // Active and passive blocks begin with the same header keys, flat in the block's object and not
  // nested under a key of their own.
  const std::string header_keys =
      R"("type","height","timestamp","prev_hash","node_id","compiler","pk_root",)"
      R"("founders_root","tx_root","name_root")";
  struct Case {
    const char* what;
    // A reference, so the encoded strings must outlive the table. They are locals of the same
    // test.
    const std::string& json;
    std::string filter;
    std::string want;
  };
  // keys_unsorted reports keys in the order they were written, so these rows pin the order too.
  // Adding, renaming or moving a JSON field needs a change here.
  const Case cases[] = {
      {"active block keys", active, "keys_unsorted",
       "[" + header_keys + R"(,"signature","payload"])"},
      {"payload keys", active, ".payload|keys_unsorted",
       R"(["height","nodes","attrs","hash","txs","names","organizer","compiler_sig",)"
       R"("commitle_ts","founders","replay","hist"])"},
      {"hash is 32 numbers", active,
       "[(.prev_hash|length), (.prev_hash|map(type)|unique), .prev_hash[0], (.payload.hash|length)]",
       R"([32,["number"],1,32])"},
      {"signature is base64", active, ".signature", R"("AAE=")"},
      {"replay label flat", active, ".payload.replay[0]|keys_unsorted",
       R"(["kind","i","from_h","ord","hash"])"},
      {"hist keyed by height", active, ".payload.hist|keys", R"(["7"])"},
      {"passive block keys", passive, "keys_unsorted",
       "[" + header_keys + R"(,"signature","payload"])"},
      {"passive payload and signature", passive, "[.payload, .signature, .type]",
       "[null,null,0]"},
      {"bare row keys", row, "keys_unsorted",
       R"(["id","hash","isfull","address","connectors","height","addr_height",)"
       R"("connectors_height","signature"])"},
      {"bare row absent lists", row, "[.connectors, .signature]", R"([null,""])"},
      {"full row keys", full_row, "keys_unsorted",
       R"(["id","hash","isfull","address","connectors","centers","height","addr_height",)"
       R"("connectors_height","signature","names","names_height","domain"])"},
      {"tx keys untagged", tx, "keys_unsorted",
       R"(["From","To","Balance","Name","Runs","OCSig","Att","Signature","Slash","SlashOf"])"},
      {"paycheck inner keys", pay, "[(.Runs[0]|keys_unsorted), (.Att[0]|keys_unsorted)]",
       R"([["OC","Start","End"],["did","h","hc","sig"]])"},
      {"clock block keys", cb, "keys_unsorted",
       R"(["node_id","address","height","new_block_hash","timestamp","IsFull","version",)"
       R"("rel_sum","org_sigs","Signature","new_block","counts"])"},
      {"clock block without proofs", cb_bare, "[has(\"org_sigs\"), has(\"Raw\"), .IsFull, .version]",
       "[false,false,true,194]"},
      {"clock block counts", cb, ".counts|keys_unsorted", R"(["org_sigs","pks","txs","nms"])"},
      {"clock block carries its block", cb, ".new_block.height", "5"},
  };
  for (const Case& c : cases) {
    auto got = Jq(c.filter, c.json);
    // Ends the whole test at the first case when jq gives no answer, instead of reporting a
    // failure.
    if (!got) GTEST_SKIP() << "jq is not installed";
    EXPECT_EQ(*got, c.want) << c.what << "\n" << c.json;
  }
}

TEST(RecordsJson, RoundTrips) {
  const Block b = ActiveBlock();
  // Encoding and decoding must give back an equal block, with the payload, labels and history
  // included.
  auto back = brova::json::Decode<Block>(brova::json::Encode(b));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(brova::Equal(*back, b));

  auto passive = brova::json::Decode<Block>(brova::json::Encode(PassiveBlock()));
  ASSERT_TRUE(passive.has_value());
  // Absent parts must come back absent rather than as an empty payload or an empty signature.
  EXPECT_EQ(passive->Payload, nullptr);
  EXPECT_FALSE(passive->Signature.has_value());
  EXPECT_EQ(BlockHash(*passive), BlockHash(PassiveBlock()));

  const ClockBlock cb = SampleClockBlock(true);
  auto cb_back = brova::json::Decode<ClockBlock>(brova::json::Encode(cb));
  ASSERT_TRUE(cb_back.has_value());
  EXPECT_TRUE(cb_back->Raw.empty());  // never travels in JSON
  // Hashing a clock block can fail, so the result is dereferenced to compare the hashes
  // themselves.
  EXPECT_EQ(*BlockHash(*cb_back), *BlockHash(cb));

  // A peer can send an absent proof; such a clock block is refused before it is hashed.
  std::string holed = brova::json::Encode(cb);
  const size_t at = holed.find("\"org_sigs\":[");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 12 characters long, so adding 12 lands just after the bracket, and
  // "null," becomes a new first element before the real proof.
  holed.insert(at + 12, "null,");
  auto with_hole = brova::json::Decode<ClockBlock>(holed);
  ASSERT_TRUE(with_hole.has_value()) << with_hole.error().Message();
  // Two elements show that the null was kept as an absent entry and not dropped. The check also
  // guards the indexing below.
  ASSERT_EQ(with_hole->Header->OrgSigs.size(), 2u);
  EXPECT_FALSE(with_hole->Header->OrgSigs[0].has_value());
  // Decoding accepts the gap; computing the hash is the step that refuses it.
  EXPECT_FALSE(BlockHash(*with_hole).has_value());
}

TEST(NodeFormat, FormatAndDeformat) {
  const Node n = Row(FakeDID('a'));
  auto back = NodeDeformat(n.Format());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(brova::Equal(*back, n));

  // Empty text, cut-off JSON, an array in place of an object, a number where text belongs, and a
  // negative height each have to be refused.
  for (const char* bad : {"", "{", "[1,2]", "{\"id\": 5}", "{\"height\": -1}"}) {
    EXPECT_FALSE(NodeDeformat(bad).has_value()) << bad;
  }
}

// Changes the copy at several depths, from the header down to a list inside a row, and then checks
// that the source kept its values. A shared pointer at any of these points would let the change
// through.
TEST(Copies, BlockSharesNothing) {
  const Block b = ActiveBlock();
  Block c = Copy(b);
  EXPECT_TRUE(brova::Equal(c, b));
  EXPECT_NE(c.Header.get(), b.Header.get());
  EXPECT_NE(c.Payload.get(), b.Payload.get());
  c.Header->Height = 77;
  // The source had one connector, so a shared list would show 2 below.
  c.Payload->Nodes[0].Connectors->push_back("z|9");
  c.Payload->TXs[0].Runs.push_back({});
  c.Signature->push_back(5);
  EXPECT_EQ(b.Header->Height, 5u);
  EXPECT_EQ(b.Payload->Nodes[0].Connectors->size(), 1u);
  EXPECT_TRUE(b.Payload->TXs[0].Runs.empty());
  EXPECT_EQ(b.Signature->size(), 2u);
}

TEST(Copies, Table) {
  // An empty signature becomes absent; an absent payload stays absent.
  Block unsigned_block = PassiveBlock();
  // Present but empty, unlike the absent signature that PassiveBlock leaves.
  unsigned_block.Signature = Bytes{};
  EXPECT_FALSE(Copy(unsigned_block).Signature.has_value());
  EXPECT_EQ(Copy(unsigned_block).Payload, nullptr);

  // The organizer digest survives a payload copy because the stamp is copied.
  const Block b = ActiveBlock();
  EXPECT_EQ(*OrgDigest(b.Payload.get()), *OrgDigest(Copy(b.Payload).get()));

  // Absent connectors come out present and empty.
  Node n;
  n.ID = FakeDID('a');
  const Node copied = Copy(n);
  ASSERT_TRUE(copied.Connectors.has_value());
  EXPECT_TRUE(copied.Connectors->empty());
  // The change is visible in JSON: a row with absent connectors writes null there, while its copy
  // writes [].
  EXPECT_NE(brova::json::Encode(copied).find("\"connectors\":[]"), std::string::npos);

  // Raw and Counts stay behind; the carried block is copied too.
  const ClockBlock cb = SampleClockBlock(true);
  const ClockBlock cc = Copy(cb);
  EXPECT_TRUE(cc.Raw.empty());
  EXPECT_EQ(cc.Counts.PKs, 0);
  EXPECT_NE(cc.NewBlock.get(), cb.NewBlock.get());
  EXPECT_NE(cc.Header.get(), cb.Header.get());
  // Leaving Raw and Counts behind does not alter the hash of the clock block.
  EXPECT_EQ(*BlockHash(cc), *BlockHash(cb));
  EXPECT_TRUE(cc.NewBlock->Cmp(cb.NewBlock.get()));

  // Absent in, absent out.
  EXPECT_EQ(Copy(std::shared_ptr<Block>()), nullptr);
  // The null pointers are typed, because the type selects the overload of Copy.
  EXPECT_EQ(Copy(std::shared_ptr<const Payload>()), nullptr);
}

TEST(Queries, AttrsCountsAndCmp) {
  const Block b = ActiveBlock();
  const Payload* p = b.Payload.get();
  EXPECT_EQ(AttrOf(p, 0), Attr::REGISTRATION);
  // An index below 0, one past the end or an absent payload gives Attr{0}, so callers can ask for
  // a code without checking the range first.
  EXPECT_EQ(AttrOf(p, -1), Attr{0});
  EXPECT_EQ(AttrOf(p, 1), Attr{0});
  EXPECT_EQ(AttrOf(nullptr, 0), Attr{0});
  EXPECT_EQ(AttrString(Attr::REGISTRATION), "REGISTRATION");
  EXPECT_EQ(AttrString(Attr::UPDATE), "UPDATE");
  EXPECT_EQ(AttrString(Attr{7}), "Attr(7)");
  EXPECT_EQ(AttrString(Attr{0}), "Attr(0)");

  // An absent block and a block without a payload both count as zeros.
  EXPECT_EQ(Counts(nullptr), "PKs:0, TXs:0, NMs:0");
  const Block passive = PassiveBlock();
  EXPECT_EQ(Counts(&passive), "PKs:0, TXs:0, NMs:0");
  EXPECT_EQ(Counts(&b), "PKs:1, TXs:1, NMs:1");

  EXPECT_FALSE(b.Cmp(nullptr));
  const Block c = Copy(b);
  EXPECT_TRUE(b.Cmp(&c));
  EXPECT_FALSE(b.Cmp(&passive));
  EXPECT_TRUE(b.IsActive());
  EXPECT_TRUE(passive.IsPassive());
  // One transaction plus one name transaction: PayloadTXs covers both sections.
  EXPECT_EQ(b.PayloadTXs(AsWritten).size(), 2u);
  EXPECT_TRUE(passive.PayloadTXs(AsWritten).empty());

  Node client = Row(FakeDID('a'));
  EXPECT_EQ(client.UDPAddr(), "127.0.0.1:17939");
  // The address is still filled in, but it is not given out for a row that is not full.
  client.IsFull = false;
  EXPECT_EQ(client.UDPAddr(), "");
}

TEST(Constructors, ActiveHeader) {
  Payload p;
  p.Nodes = {Row(FakeDID('a')), Row(FakeDID('b'))};
  // One code for two rows. The roots cannot be computed, and ActiveHeader passes the error on
  // instead of returning a header.
  p.Attrs = {Attr::REGISTRATION};
  auto bad = ActiveHeader(1, p, FakeDID('a'), 5, Filled(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "HashNode: 1 attributes for 2 entries");

  p.Attrs.push_back(Attr::UPDATE);
  p.CommitterID = FakeDID('c');
  auto h = ActiveHeader(1, p, FakeDID('a'), 5, Filled(1));
  ASSERT_TRUE(h.has_value());
  // The roots are computed separately from the same payload, so PKRoot is compared with a real
  // value.
  const Roots roots = *RootsOf(p);
  EXPECT_EQ(h->Type, 1u);
  EXPECT_EQ(h->Height, 1u);
  EXPECT_EQ(h->Timestamp, 5);
  EXPECT_EQ(h->PrevHash, Filled(1));
  EXPECT_EQ(h->NodeID, FakeDID('a'));
  EXPECT_EQ(h->CommitterID, FakeDID('c'));
  EXPECT_EQ(h->PKRoot, roots.PK);
  // The payload has no founders, transactions or names, and a section without entries gives a
  // zeroed root.
  EXPECT_EQ(h->FoundersRoot, common::Hash{});
  EXPECT_EQ(h->TXRoot, common::Hash{});
  EXPECT_EQ(h->NameRoot, common::Hash{});
}

class TextForms : public testing::Test {
 protected:
  // Runs once before the first test of this suite, so it also covers tests added later with
  // TEST_F.
  static void SetUpTestSuite() {
    // The 1 replaces a TZ already set outside. tzset then makes the C library read it again.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TextForms, BlockStrings) {
  const Block b = ActiveBlock();
  const std::string s = String(&b);
  // The start of the long form is built with TsShow itself, so this test does not depend on how a
  // time is laid out.
  const std::string head = "\n[Block]\n  Type:         1\n  Height:       5\n  Timestamp:    " +
                           TsShow(b.Header->Timestamp) + "\n  PrevHash:     " + Hex01();
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_NE(s.find("\n  Hash:         "), std::string::npos);
  // Height:4 is the payload's own, printed next to the header's 5. The author appears in full here
  // and shortened in the short form.
  EXPECT_NE(s.find("\n  PKCount:       1\n  Counts:       PKs:1, TXs:1, NMs:1\n  NodeID:       " +
                   FakeDID('e') + "\n  Signature:    0001\n  Payload:   {Height:4 "),
            std::string::npos);
  EXPECT_NE(s.find("\n  TXs:          2 entries\n    [0] {From:"), std::string::npos);
  EXPECT_NE(s.find("\n    [1] {From:"), std::string::npos);

  const Block passive = PassiveBlock();
  const std::string ps = String(&passive);
  // A missing signature prints as nothing after its label, and a missing payload as <nil>.
  EXPECT_NE(ps.find("\n  Signature:    \n  Payload:   <nil>\n  TXs:          0 entries"),
            std::string::npos)
      << ps;

  // The short form fits on one line, with hashes and the author shortened through utils::Short, so
  // the DID of 'e' becomes eeee_eeee.
  const std::string want_short = "Block{H:5, T:1, TS:" + TsShow(b.Header->Timestamp) +
                                 ", Prev:" + utils::Short(b.Header->PrevHash.String()) +
                                 ", Hash:" + utils::Short(BlockHash(b).String()) +
                                 ", Author:eeee_eeee, Sig:0001, PKs:1, TXs:1, NMs:1}";
  EXPECT_EQ(ShortString(&b), want_short);
  EXPECT_EQ(b.String(), s);
  // The cast picks the overload for blocks, as a bare nullptr names no type.
  EXPECT_EQ(String(static_cast<const Block*>(nullptr)), "<nil>");
}

TEST_F(TextForms, ClockBlockStrings) {
  ClockBlock cb = SampleClockBlock(false);
  const std::string s = String(&cb);
  // The fixed text before the DID takes 30 characters, so the comparison covers the label and the
  // first 30 letters of the DID.
  EXPECT_EQ(s.substr(0, 60), ("\n[ClockBlock]\n  NodeID:       " + FakeDID('a')).substr(0, 60));
  // The long form prints the raw stamp 42, while the short form below passes it through TsShow.
  // The carried block follows in its own long form.
  EXPECT_NE(s.find("\n  Timestamp:    42\n  IsFull:       true\n  Version:      194\n"
                   "  NewBlock:     \n[Block]"),
            std::string::npos);
  const std::string tail = "\n  Signature:    0102";
  // The clock block's signature is printed last, after the whole carried block, so it is looked
  // for at the end. The carried block prints a signature line too.
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);

  EXPECT_EQ(ShortString(&cb), "CB{Node:aaaa_aaaa,TS:" + TsShow(42) + ",NewBlock:" +
                                  ShortString(cb.NewBlock.get()) + ",Sig:0102}");
  cb.NewBlock = nullptr;
  EXPECT_NE(String(&cb).find("\n  NewBlock:     <nil>"), std::string::npos);
  // The short form writes nil where the long one writes <nil>.
  EXPECT_NE(ShortString(&cb).find(",NewBlock:nil,"), std::string::npos);
  cb.Header = nullptr;
  // Without a header the text is reduced to a note and the signature, and nothing is read from the
  // header.
  EXPECT_EQ(String(&cb), "\n[ClockBlock]\n  Header: <nil>\n  Signature:    0102");
}

TEST(Registration, ChainRecordsAreMessages) {
  // Must come before the lookups, which ask for the type registered for each record.
  RegisterChainMessages();
  EXPECT_FALSE(brova::network::MessageType<Block>().IsNil());
  EXPECT_FALSE(brova::network::MessageType<ClockBlock>().IsNil());
  EXPECT_FALSE(brova::network::MessageType<DNHashValue>().IsNil());
  EXPECT_FALSE(brova::network::MessageType<Node>().IsNil());
  // TX is left out of the registration, so its lookup gives the nil type.
  EXPECT_TRUE(brova::network::MessageType<TX>().IsNil());
}

TEST(Headers, PassiveHeader) {
  common::Hash prev{};
  prev.fill(7);
  const BlockHeader h = PassiveHeader(5, 99, prev, "centre");
  EXPECT_EQ(h.Type, 0u);
  EXPECT_TRUE(h.IsPassive());
  EXPECT_EQ(h.Height, 5u);
  EXPECT_EQ(h.Timestamp, 99);
  EXPECT_EQ(h.PrevHash, prev);
  EXPECT_EQ(h.NodeID, "centre");
  // Clearing the given fields and comparing with a default header also covers header fields added
  // later.
  BlockHeader rest = h;
  rest.Height = 0;
  rest.Timestamp = 0;
  rest.PrevHash = {};
  rest.NodeID.clear();
  EXPECT_EQ(rest, BlockHeader{});
}

TEST(Parties, SignerAndTheRequesterAsWritten) {
  TX tx;
  tx.From = "alice";
  tx.To = "bob";
  EXPECT_EQ(TXSigner(tx), "alice");
  EXPECT_EQ(AsWritten(3, tx), "alice");
  // With From empty the signer falls back to To.
  tx.From.clear();
  EXPECT_EQ(TXSigner(tx), "bob");
  EXPECT_EQ(AsWritten(3, tx), "bob");
}

}  // namespace
}  // namespace blockchain
