// Known answers for a small block (two rows, two transactions, one name transaction) and a
// clock block, in tests/fixtures/chain: their exact bytes, their JSON and their hashes.
//
// The hashes in hashes.txt come from hashes.sh, which writes each hash layout out with
// printf and xxd and hashes it with sha256sum, not from our hash code. The bytes were made
// once by our encoder and read field by field with protoc --decode_raw against the field
// table; *.decode_raw.txt is what protoc reads in them, so a change of a field's number,
// type or order shows here as well as in the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/base/record.h"
#include "brova/network/encoding.h"
#include "testing/outside_tool.h"

namespace blockchain {
namespace {

// VIMO_FIXTURES has to be a string literal, because it is joined to the next one at compile time.
// The trailing slash lets ReadFile append a bare file name.
const std::string kDir = VIMO_FIXTURES "/chain/";

// Reads in binary mode, so no byte of a .bin fixture is translated on the way in. A missing file
// records a failure but does not stop the test: the caller gets an empty string and its comparison
// fails as well.
std::string ReadFile(const std::string& name) {
  std::ifstream in(kDir + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << kDir << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// Returns a view that borrows the string's storage and copies nothing. Passing the temporary from
// ReadFile is fine only while the view is used within the same full expression, as in the decode
// calls below.
ByteView AsBytes(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Hex(const common::Hash& h) { return brova::HexEncode(ByteView(h.data(), h.size())); }

// Builds a new but equal block on each call, and every value in it is fixed. The stored bytes,
// JSON and hashes all depend on these values, so changing one means making the fixtures again.
Block SmallBlock() {
  auto p = std::make_shared<Payload>();
  p->Height = 5;
  Node a;
  a.ID = "did-a";
  a.Hash = Filled(0x44);
  a.IsFull = true;
  a.Address = "127.0.0.1:17939";
  a.Connectors = std::vector<std::string>{"did-b|1"};
  a.RegHeight = 5;
  a.Signature = {0x55, 0x66};
  Node b;
  b.ID = "did-b";
  b.Hash = Filled(0x77);
  b.Address = "127.0.0.2:17939";
  b.Connectors = std::vector<std::string>{};  // absent would read back as empty
  b.Centers = {"did-a|2"};
  b.RegHeight = 3;
  b.AddrHeight = 5;
  b.Signature = {0x88};
  b.Domain = "b.example";
  // There is one attribute per row, in row order. HashNode refuses lists of different length, and
  // then the dereferences of PayloadHash and RootsOf below would have no value to read.
  p->Nodes = {a, b};
  p->Attrs = {Attr::REGISTRATION, Attr::UPDATE};

  TX pay;
  pay.From = "did-a";
  pay.To = "did-b";
  pay.Balance = 250;
  pay.Signature = {0x01, 0x02};
  TX claim;
  claim.From = "did-b";
  claim.To = "did-a";
  claim.Balance = 3;
  claim.Runs = {CellRun{"oc-1", 2, 4}};
  claim.OCSig = {0x0c};
  claim.Att = {Attend{"did-c", 4, Filled(0x22), {0x33}}};
  claim.Signature = {0x03};
  p->TXs = {pay, claim};
  TX name;
  name.From = "did-a";
  name.Name = "alice";
  name.Signature = {0x04};
  p->Names = {name};
  // Taken only once the rows, attributes, transactions and names are in place, since it digests
  // their roots. A field filled in after this line would leave a stale hash in the payload.
  p->Hash = *PayloadHash(*p);

  // The header's four roots come from this same payload. A changed row or signature therefore
  // reaches the block hash through them, although that hash reads nothing but the header.
  const Roots roots = *RootsOf(*p);
  auto h = std::make_shared<BlockHeader>();
  h->Type = 1;
  h->Height = 5;
  h->Timestamp = 1700000000;
  h->PrevHash = Filled(0x11);
  h->NodeID = "node-a";
  h->CommitterID = "org-b";
  h->PKRoot = roots.PK;
  h->FoundersRoot = roots.Founders;
  h->TXRoot = roots.TX;
  h->NameRoot = roots.Name;
  Block block;
  block.Header = h;
  block.Signature = {0x5a, 0x5b};
  block.Payload = p;
  return block;
}

ClockBlock SmallClockBlock() {
  ClockBlock cb;
  // The reference writes straight into the header that a default ClockBlock already owns, so
  // nothing is allocated here.
  ClockBlockHeader& h = *cb.Header;
  h.NodeID = "node-a";
  h.Address = "127.0.0.1:17939";
  h.Height = 6;
  // Ties the clock block to SmallBlock: whatever moves that block's hash moves the known clock
  // block hash too.
  h.NewBlockHash = BlockHash(SmallBlock());
  h.Timestamp = 1700000030;
  h.IsFull = true;
  h.Version = 194;
  h.RelSum = Filled(0x99);
  // Out of order: the hash takes them sorted.
  h.OrgSigs = {Attend{"did-b", 5, Filled(0x21), {0x31}}, Attend{"did-a", 5, Filled(0x20), {0x30}}};
  cb.Signature = {0xcb};
  // The numbers follow SmallBlock (two rows, two transactions, one name) and the two proofs above.
  // Counts are part of the bytes and the JSON but not of the clock block's hash.
  cb.Counts = CBCounts{.OrgSigs = 2, .PKs = 2, .TXs = 2, .NMs = 1};
  return cb;
}

// Registers the chain's message types before marshalling. A marshalling error is reported with its
// text and yields empty bytes, which then differ from the fixture instead of crashing the test.
Bytes ClockBlockBytes(const ClockBlock& cb) {
  RegisterChainMessages();
  brova::Result<Bytes> bytes = brova::network::Marshal(cb);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? *bytes : Bytes{};
}

// name -> hex from hashes.txt, in file order for the repeated names.
std::multimap<std::string, std::string> KnownHashes() {
  // A multimap keeps equal keys in the order they were inserted, and Known depends on this to pick
  // a repeated name by its position.
  std::multimap<std::string, std::string> out;
  std::istringstream lines(ReadFile("hashes.txt"));
  std::string name, hex;
  while (lines >> name >> hex) out.emplace(name, hex);
  return out;
}

// Looks up the entry with the zero-based position nth among those of one name. An unknown name or
// a position past the last entry gives an empty string, which matches no hash, so a gap in
// hashes.txt fails the test.
std::string Known(const std::multimap<std::string, std::string>& known, const std::string& name,
                  size_t nth = 0) {
  auto [it, end] = known.equal_range(name);
  for (size_t i = 0; i < nth && it != end; ++i) ++it;
  return it == end ? "" : it->second;
}

TEST(ChainFixtures, HashesAreTheKnownAnswers) {
  const auto known = KnownHashes();
  const Block block = SmallBlock();
  const Payload& p = *block.Payload;
  EXPECT_EQ(Hex(BlockHash(p.TXs[0])), Known(known, "tx0"));
  EXPECT_EQ(Hex(BlockHash(p.TXs[1])), Known(known, "tx1"));
  EXPECT_EQ(Hex(BlockHash(p.Names[0])), Known(known, "name0"));
  EXPECT_EQ(Hex(HashTX(p.TXs)), Known(known, "tx_root"));
  EXPECT_EQ(Hex(HashTX(p.Names)), Known(known, "name_root"));
  EXPECT_EQ(Hex(*HashNode(p.Nodes, p.Attrs)), Known(known, "hash_node"));
  EXPECT_EQ(Hex(*PayloadHash(p)), Known(known, "payload"));
  // The line before recomputes the hash from the contents; this one checks the copy stored in the
  // payload, which would differ if it had been taken too early.
  EXPECT_EQ(Hex(p.Hash), Known(known, "payload"));
  EXPECT_EQ(Hex(BlockHash(block)), Known(known, "block"));
  EXPECT_EQ(Hex(*BlockHash(SmallClockBlock())), Known(known, "clock_block"));
}

// The script calls xxd and sha256sum itself. Looking for them first keeps a missing tool from
// showing up merely as a difference in output.
TEST(ChainFixtures, TheShellRouteGivesTheHashes) {
  for (const char* name : {"xxd", "sha256sum"}) {
    const testutil::Tool tool = testutil::FindTool(name);
    VIMO_REQUIRE_TOOL(tool);
  }
  const testutil::Tool sh = testutil::FindTool("sh");
  VIMO_REQUIRE_TOOL(sh);
  EXPECT_EQ(sh.Output(testutil::ShellQuote(kDir + "hashes.sh")), ReadFile("hashes.txt"));
}

TEST(ChainFixtures, EnvelopeBytesAndWhatProtocReadsInThem) {
  const Block block = SmallBlock();
  const ClockBlock cb = SmallClockBlock();
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const Case cases[] = {{"small_block", BlockToBytes(&block)}, {"clock_block", ClockBlockBytes(cb)}};
  for (const Case& c : cases) {
    const std::string want = ReadFile(c.name + ".bin");
    // Both sides are turned into hex so that a mismatch prints as readable text.
    EXPECT_EQ(brova::HexEncode(ByteView(c.bytes)), brova::HexEncode(AsBytes(want))) << c.name;
  }

  // The known bytes decode to the records they were made of.
  std::shared_ptr<Block> back = BlockFromBytes(AsBytes(ReadFile("small_block.bin")));
  ASSERT_NE(back, nullptr);
  // The decoder is fed the stored file, not the encoder's output, so an encoder and a decoder that
  // drift together cannot agree here by accident.
  EXPECT_TRUE(brova::Equal(*back, block));
  brova::Result<brova::network::Message> msg =
      brova::network::Unmarshal(AsBytes(ReadFile("clock_block.bin")), brova::Bn256().get());
  ASSERT_TRUE(msg) << msg.error().Message();
  std::shared_ptr<ClockBlock> cb_back = msg->As<ClockBlock>();
  ASSERT_NE(cb_back, nullptr);
  // Compares the header, the signature and the counts one by one; Raw and NewBlock are not part of
  // the comparison.
  EXPECT_TRUE(brova::Equal(*cb_back->Header, *cb.Header));
  EXPECT_EQ(cb_back->Signature, cb.Signature);
  EXPECT_TRUE(brova::Equal(cb_back->Counts, cb.Counts));

  // Looked for only now, so the byte and decoding checks above run even where protoc is absent.
  const testutil::Tool protoc = testutil::FindTool("protoc");
  VIMO_REQUIRE_TOOL(protoc);
  for (const Case& c : cases) {
    // What protoc reads starts at byte 16. This check keeps begin() + 16 inside the buffer and
    // stops the test if marshalling gave nothing.
    ASSERT_GT(c.bytes.size(), 16u);
    const std::string body(c.bytes.begin() + 16, c.bytes.end());
    EXPECT_EQ(protoc.Output("--decode_raw", body), ReadFile(c.name + ".decode_raw.txt")) << c.name;
  }
}

TEST(ChainFixtures, JsonAndWhatJqReadsInIt) {
  const testutil::Tool jq = testutil::FindTool("jq");
  VIMO_REQUIRE_TOOL(jq);
  struct Case {
    std::string name;
    std::string json;
    std::string filter;
    std::string want;
  };
  // The filters use unique to shrink a hash filled with one byte to a single number: 0x11 gives
  // [17] and 0x99 gives [153]. Signatures appear in base64, so the bytes 5a 5b read "Wls=". jq
  // answers null for an absent key as well as for a null value, which is why Raw is asked for with
  // has().
  const Case cases[] = {
      {"small_block", brova::json::Encode(SmallBlock()),
       "[.type, .height, .timestamp, .node_id, .compiler, .signature, .payload.height, "
       "(.payload.nodes|map([.id, .isfull, .address, .connectors, .height, .domain])), "
       ".payload.attrs, (.payload.txs|map([.From, .To, .Balance, (.Runs|length), "
       "(.Att|map(.did)), .Signature])), .payload.names[0].Name, (.prev_hash|unique)]",
       R"([1,5,1700000000,"node-a","org-b","Wls=",5,)"
       R"([["did-a",true,"127.0.0.1:17939",["did-b|1"],5,null],)"
       R"(["did-b",false,"127.0.0.2:17939",[],3,"b.example"]],[1,2],)"
       R"([["did-a","did-b",250,0,[],"AQI="],["did-b","did-a",3,1,["did-c"],"Aw=="]],"alice",[17]])"
       "\n"},
      {"clock_block", brova::json::Encode(SmallClockBlock()),
       "[.node_id, .address, .height, .timestamp, .IsFull, .version, (.rel_sum|unique), "
       "(.org_sigs|map([.did, .h])), .Signature, .new_block, .counts, has(\"Raw\")]",
       R"(["node-a","127.0.0.1:17939",6,1700000030,true,194,[153],[["did-b",5],["did-a",5]],)"
       R"("yw==",null,{"org_sigs":2,"pks":2,"txs":2,"nms":1},false])"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored file ends in a newline that Encode does not write, hence the one added here.
    EXPECT_EQ(c.json + "\n", ReadFile(c.name + ".json"));
    EXPECT_EQ(jq.Output("-c " + testutil::ShellQuote(c.filter), c.json), c.want);
  }
}

}  // namespace
}  // namespace blockchain
