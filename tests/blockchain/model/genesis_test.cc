/*
 * Pins down the genesis block and the texts it is built from. The block is fetched anew in each
 * test that needs it, and its roots and payload hash are recomputed from its own payload with the
 * hash rules. The universe text is digested by sha256sum as an outside witness, and the founder
 * list is held against both its raw text and the curve's key check. What the founders and the
 * address must be depends on which network the build is for, so the fixture test branches on that.
 */
#include "blockchain/model/genesis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "blockchain/model/hash_rules.h"
#include "blockchain/model/network_data.h"
#include "blockchain/model/payload_checks.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/base/record.h"
#include "testing/outside_tool.h"
#include "utils/bls.h"

namespace blockchain {
namespace {

// Prints the bytes from index 0 upwards, which is the order sha256sum prints them in.
std::string ForwardHex(const common::Hash& h) {
  return brova::Sprintf("%x", ByteView(h.data(), h.size()));
}

TEST(Genesis, SameBlockEveryCallButNeverShared) {
  auto a = GetGenesisBlock();
  auto b = GetGenesisBlock();
  EXPECT_EQ(BlockHash(*a), BlockHash(*b));
  EXPECT_TRUE(brova::Equal(*a, *b));
  EXPECT_NE(a->Header.get(), b->Header.get());
  EXPECT_NE(a->Payload.get(), b->Payload.get());

  // Changes something at each level: header, row, founder list and signature. The block fetched
  // afterwards must show none of it, which a shallow copy of a shared original would not manage.
  a->Header->Height = 9;
  a->Payload->Nodes[0].Address = "changed";
  a->Payload->Founders.clear();
  a->Signature->push_back(1);
  auto c = GetGenesisBlock();
  EXPECT_EQ(BlockHash(*c), BlockHash(*b));
  EXPECT_EQ(c->Payload->Nodes[0].Address, GenesisAddress());
  EXPECT_EQ(c->Payload->Founders.size(), 100u);
  EXPECT_EQ(*c->Signature, Bytes{0x00});
}

TEST(Genesis, Contents) {
  auto g = GetGenesisBlock();
  const BlockHeader& h = *g->Header;
  const Payload& p = *g->Payload;
  EXPECT_EQ(h.Type, 1u);
  EXPECT_EQ(h.Height, 0u);
  EXPECT_EQ(h.Timestamp, 0);
  EXPECT_EQ(h.NodeID, Genesis_NodeID());
  EXPECT_EQ(h.CommitterID, "");
  EXPECT_EQ(h.TXRoot, common::Hash{});
  EXPECT_EQ(h.NameRoot, common::Hash{});
  EXPECT_EQ(h.PrevHash, UniverseHash());
  EXPECT_FALSE(HeaderFits(*g));  // fits, although it carries a signature

  ASSERT_EQ(p.Nodes.size(), 1u);
  const Node& row = p.Nodes[0];
  EXPECT_EQ(row.ID, Genesis_NodeID());
  EXPECT_TRUE(row.IsFull);
  EXPECT_EQ(row.Address, GenesisAddress());
  ASSERT_TRUE(row.Connectors.has_value());
  EXPECT_TRUE(row.Connectors->empty());
  EXPECT_TRUE(row.Signature.empty());
  EXPECT_EQ(row.Hash, common::Hash{});
  EXPECT_EQ(p.Attrs, std::vector<Attr>{Attr::REGISTRATION});
  EXPECT_EQ(p.Founders, Founders());
  EXPECT_EQ(p.Hash, *PayloadHash(p));
  EXPECT_TRUE(p.TXs.empty() && p.Names.empty() && p.Replay.empty() && p.Hist.empty());
  // The list is present but empty, and the JSON has to show that as an empty array.
  EXPECT_NE(brova::json::Encode(row).find("\"connectors\":[]"), std::string::npos);

  std::string joined;
  for (const std::string& f : Founders()) joined += f;
  // The root is a plain SHA-256 over the founders joined without separators: 100 names of 256
  // characters, 25,600 bytes in all.
  EXPECT_EQ(h.FoundersRoot, Sha256(joined));
  EXPECT_EQ(h.PKRoot, *HashNode(p.Nodes, p.Attrs));

  // The founders' order moves the founders root and nothing else.
  Payload reordered = p;
  std::swap(reordered.Founders[0], reordered.Founders[1]);
  EXPECT_NE(RootsOf(reordered)->Founders, h.FoundersRoot);
  EXPECT_EQ(RootsOf(reordered)->PK, h.PKRoot);
}

TEST(Genesis, UniverseDigestMatchesSha256sum) {
  const std::string_view text = UniverseText();
  EXPECT_EQ(text.size(), 87u);
  EXPECT_EQ(text.substr(0, 38), "Vimo universe 2026-12-16 release 194: ");
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  const testutil::Tool sha256sum = testutil::FindTool("sha256sum");
  VIMO_REQUIRE_TOOL(sha256sum);
  // The text goes in without a trailing newline, since one more byte would change the digest. The
  // "  -" is how sha256sum names standard input.
  EXPECT_EQ(sha256sum.Output("", text), ForwardHex(GetGenesisBlock()->Header->PrevHash) + "  -\n");
}

TEST(Genesis, Founders) {
  const std::string_view text = FoundersText();
  // 100 lines of 256 hex digits and a newline each: 100 * 257 = 25,700.
  EXPECT_EQ(text.size(), 25'700u);
  const auto& founders = Founders();
  ASSERT_EQ(founders.size(), 100u);
  EXPECT_EQ(std::set<std::string>(founders.begin(), founders.end()).size(), 100u);
  EXPECT_EQ(Genesis_NodeID(), text.substr(0, 256));
  for (size_t i = 0; i < founders.size(); ++i) {
    const std::string& f = founders[i];
    // Line i starts at i * 257, so founder 2 is read from offset 514. This also proves that the
    // list keeps the order of the text.
    EXPECT_EQ(text.substr(i * 257, 257), f + "\n");
    EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(IsFounder(f));
    std::string upper = f;
    // toupper is undefined for negative values, so the character passes through unsigned char. The
    // upper-case form must be found too: the lookup ignores letter case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsFounder(upper));
    // Every founder is a real public key.
    auto canonical = utils::CanonicalDID(f);
    ASSERT_TRUE(canonical.has_value()) << i << ": " << canonical.error().Message();
    EXPECT_EQ(*canonical, f);
  }
  // Near misses: nothing at all, one digit short, one digit long, and the right length but not in
  // the list.
  EXPECT_FALSE(IsFounder(""));
  EXPECT_FALSE(IsFounder(founders[0].substr(0, 255)));
  EXPECT_FALSE(IsFounder(founders[0] + "0"));
  EXPECT_FALSE(IsFounder(std::string(256, 'a')));
}

TEST(Genesis, TestNetworkFixture) {
  std::ifstream in(std::string(VIMO_FIXTURES) + "/testnet/founder_keys.txt");
  ASSERT_TRUE(in) << "missing tests/fixtures/testnet/founder_keys.txt";
  std::vector<std::string> dids;
  std::string priv, did;
  // Each entry is a private key in hex followed by the DID it must produce.
  while (in >> priv >> did) {
    Bytes scalar;
    // Takes two digits per byte and drops an odd last one; the size check below then accepts only
    // keys that gave 32 bytes.
    for (size_t i = 0; i + 1 < priv.size(); i += 2) {
      scalar.push_back(static_cast<uint8_t>(std::stoi(priv.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(scalar.size(), 32u);
    const brova::Bn256KeyPair kp = brova::Bn256()->KeyPairOf(bn256::Scalar::FromBytes(scalar));
    EXPECT_EQ(utils::DidOf(kp.Public->value()), did);
    dids.push_back(did);
  }
  ASSERT_EQ(dids.size(), 100u);
  if (IsTestNetwork()) {
    // Compares whole lists, so the order of the founders counts as well as their values.
    EXPECT_EQ(dids, Founders());
    EXPECT_EQ(GenesisAddress(), "198.18.0.1:17939");
  } else {
    // The default network's founders are not the ones whose keys are published.
    for (const std::string& d : dids) EXPECT_FALSE(IsFounder(d));
  }
  EXPECT_TRUE(GenesisAddress().ends_with(":17939"));
}

TEST(Genesis, ForkChoiceError) {
  EXPECT_EQ(ErrOursMoreBeautiful().Message(),
            "our block at the split is the more beautiful: kept");
  // Is() finds the sentinel through the %w wrapping. An error that merely has the same text does
  // not match, so callers must pass the original on or wrap it.
  const brova::Error wrapped = brova::Errorf("split: %w", ErrOursMoreBeautiful());
  EXPECT_TRUE(wrapped.Is(ErrOursMoreBeautiful()));
  EXPECT_FALSE(brova::Error::New("our block at the split is the more beautiful: kept")
                   .Is(ErrOursMoreBeautiful()));
}

}  // namespace
}  // namespace blockchain
