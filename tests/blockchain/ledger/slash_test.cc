/*
 * Tests the slash transaction, which carries a malicious alarm as JSON and moves a fine from the
 * alarmer to the submitter. Alarm builds a ClockBlock against a block of the test chain, Slash
 * wraps it in a transaction, and the tests pass that to TXCheck or append it in a block. Landed
 * alarms are kept in the "slash" bucket under the alarm's hash, which is what refuses a second
 * slash; Register reads that bucket back as hex text. Heights matter throughout: the chain starts
 * with tip 3, so the first block a test appends is block 4.
 */
#include "blockchain/ledger/slash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blockchain/chain/chain_load.h"
#include "blockchain/chain/chain_remove.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry_keys.h"
#include "blockchain/rules/draws.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "kv/kv.h"
#include "../handle_test_util.h"
#include "../ledger_test_util.h"

namespace blockchain {
namespace {

using ledgertest::Did;

const std::string kA = Did(1), kB = Did(2), kC = Did(3), kD = Did(4);

// A chain in a fresh home: A, B and C registered at 1, D at 3, empty blocks up to the tip 3,
// all authored by the genesis node, the only DID the first heights' rows can draw.
class Chain : public ledgertest::Chain {
 public:
  Chain() {
    Append({kA, kB, kC});
    Append({});
    Append({kD});
    brova::Result<DIDList> row = ChooseNewNode(bc, 0, ROUsage::kWorkerQueue);
    // The cases with an author outside the entitled row rest on this: if B or D could be drawn,
    // their rival blocks would be legitimate. EXPECT is used because gtest's ASSERT macros return
    // from the function and cannot stand in a constructor.
    EXPECT_TRUE(row && *row == DIDList{Genesis_NodeID()});
  }

  BlockPtr At(uint32_t h) { return Read_Height(bc, h); }
};

// An alarm by `alarmer` against the chain's block at h: it names that block and offers a
// rival on the same parent, authored by `author` and unsigned, so the chain's block is the
// more beautiful.
ClockBlock Alarm(Chain& c, uint32_t h, const std::string& alarmer,
                 const std::string& author = Genesis_NodeID()) {
  // The block at h has to exist, since it is dereferenced for its hash and for the copy.
  BlockPtr ours = c.At(h);
  ClockBlock cb;
  cb.Header->NodeID = alarmer;
  cb.Header->Height = h;
  // Version 0 marks the clock block as an alarm; one with the ordinary kVersion is refused.
  cb.Header->Version = 0;
  // RelSum names the block objected to by its hash.
  cb.Header->RelSum = BlockHash(*ours);
  // Starting from a copy keeps height and parent hash equal, so the two blocks are true rivals;
  // the cases below break one of these at a time.
  cb.NewBlock = std::make_shared<Block>(Copy(*ours));
  cb.NewBlock->Header->NodeID = author;
  // The shifted timestamp gives the rival its own hash even when the author is the same as that of
  // the chain's block.
  cb.NewBlock->Header->Timestamp += 7;
  cb.NewBlock->Signature.reset();
  cb.Signature = brova::Bytes(64, 0x33);
  return cb;
}

brova::Bytes JSON(const ClockBlock& cb) {
  const std::string text = brova::json::Encode(cb);
  return brova::Bytes(text.begin(), text.end());
}

// An empty of means the alarm's own NodeID, so a transaction that names nobody has to clear
// SlashOf afterwards. The submitter goes into To, the side that is credited with the fine.
TX Slash(const ClockBlock& cb, const std::string& submitter, std::string of = "") {
  TX tx;
  tx.To = submitter;
  tx.Slash = JSON(cb);
  tx.SlashOf = of.empty() ? cb.Header->NodeID : of;
  return tx;
}

// The 8 hex digits the refusals show for an alarm.
std::string Lead(const ClockBlock& cb) {
  brova::Result<common::Hash> h = BlockHash(cb);
  EXPECT_TRUE(h.has_value());
  char out[9];
  // Four bytes give eight hex digits, and the ninth char of the buffer holds the terminator.
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", (*h)[0], (*h)[1], (*h)[2], (*h)[3]);
  return out;
}

common::Hash HashOf(const ClockBlock& cb) { return *BlockHash(cb); }

// Each case starts from an alarm that would be accepted and spoils it. Some also show precedence:
// A has no row at H_0, yet the alarm against genesis is refused for its height, so heights are
// checked before rows.
TEST(SlashCheck, TheOrderOfChecksAndTheirTexts) {
  Chain c;
  const ClockBlock good = Alarm(c, 2, kA);
  const std::string lead = Lead(good);
  const std::string bad_json = "{\"node_id\": ";
  // The decoder's own message becomes part of the expected text, so the test does not depend on
  // its wording.
  brova::Result<ClockBlock> undecodable = brova::json::Decode<ClockBlock>(bad_json);
  ASSERT_FALSE(undecodable.has_value());

  // A refusal as not malicious names the alarm it was given.
  const std::string kNotMalicious = "not malicious";
  struct Case {
    std::string what;
    std::function<TX()> make;
    std::string want;  // "" = accepted
    std::vector<TX> before = {};  // admitted first into the same block
  };
  const std::vector<Case> cases = {
      {"undecodable",
       [&] {
         TX tx = Slash(good, kB);
         tx.Slash = brova::Bytes(bad_json.begin(), bad_json.end());
         return tx;
       },
       "slash: " + undecodable.error().Message()},
      {"no new block",
       [&] {
         // The cases change a Copy, because good is shared by all of them and its hash is already
         // held in lead.
         ClockBlock cb = Copy(good);
         cb.NewBlock = nullptr;
         return Slash(cb, kB);
       },
       "slash: not a clockblock"},
      {"an ordinary clock block",
       [&] {
         ClockBlock cb = Copy(good);
         cb.Header->Version = kVersion;
         return Slash(cb, kB);
       },
       "slash: version 194 is not an alarm"},
      {"genesis alarmed",
       [&] { return Slash(Alarm(c, 0, kA), kB); },
       "slash: alarmed H_0 not below the applying H_4"},
      {"the applying height alarmed",
       [&] {
         ClockBlock cb = Copy(good);
         // The alarm's own header still says 2, but the refusal speaks of H_4: the alarmed height
         // is read from the new block.
         cb.NewBlock->Header->Height = 4;
         return Slash(cb, kB);
       },
       "slash: alarmed H_4 not below the applying H_4"},
      {"names another", [&] { return Slash(good, kB, kC); },
       "slash: names a0000003, the alarm is by a0000001"},
      {"names nobody",
       [&] {
         // Cleared after the call, as Slash would fill an empty name with the alarmer.
         TX tx = Slash(good, kB);
         tx.SlashOf.clear();
         return tx;
       },
       "slash: names , the alarm is by a0000001"},
      {"submitter without a wallet", [&] { return Slash(good, Did(9)); },
       "slash: a0000009: no wallet to credit the fine"},
      {"no submitter", [&] { return Slash(good, ""); }, "slash: : no wallet to credit the fine"},
      {"alarmer without a row", [&] { return Slash(Alarm(c, 2, Did(9)), kB); },
       "slash: alarmer a0000009 had no row at H_2"},
      {"alarmer registered after the alarmed height", [&] { return Slash(Alarm(c, 2, kD), kB); },
       "slash: alarmer a0000004 had no row at H_2"},
      {"the rival is the more beautiful",
       [&] {
         ClockBlock cb = Copy(good);
         // A signature and one more registration make the rival beat the chain's block, so the
         // alarm was justified and cannot be fined.
         cb.NewBlock->Signature = brova::Bytes(64, 0x5a);
         cb.NewBlock->Payload->Nodes.push_back(handletest::Row(Did(8), 2));
         cb.NewBlock->Payload->Attrs.push_back(Attr::REGISTRATION);
         return Slash(cb, kB);
       },
       kNotMalicious},
      {"objects to a block not on this chain",
       [&] {
         ClockBlock cb = Copy(good);
         // One flipped bit is enough for the hash to match no block of this chain.
         cb.Header->RelSum[0] ^= 1;
         return Slash(cb, kB);
       },
       kNotMalicious},
      {"objects to a block of another height",
       [&] {
         ClockBlock cb = Copy(good);
         // Block 1 is on the chain, but the rival stands at height 2, so the two do not compete.
         cb.Header->RelSum = BlockHash(*c.At(1));
         return Slash(cb, kB);
       },
       kNotMalicious},
      {"a rival on another parent",
       [&] {
         ClockBlock cb = Copy(good);
         cb.NewBlock->Header->PrevHash[0] ^= 1;
         return Slash(cb, kB);
       },
       kNotMalicious},
      {"the same alarm earlier in the block", [&] { return Slash(good, kC); },
       "slash: alarm " + lead + " already slashed", {Slash(good, kB)}},
      {"accepted: the chain's block is the more beautiful", [&] { return Slash(good, kB); }, ""},
      {"accepted: an author outside the entitled row, whatever it objects to",
       [&] {
         // B is not in the genesis-only row, and that alone proves malice: neither the zero RelSum
         // nor the one-byte signature of the rival changes the verdict.
         ClockBlock cb = Alarm(c, 3, kC, kB);
         cb.Header->RelSum = common::Hash{};
         cb.NewBlock->Signature = brova::Bytes(1, 0x00);
         return Slash(cb, kB);
       },
       ""},
  };
  for (const Case& k : cases) {
    const TX tx = k.make();
    std::string want = k.want;
    if (want == kNotMalicious) {
      // The full text holds the hash of the altered alarm, which is known only once the
      // transaction is made, so it is decoded back out of it here.
      brova::Result<ClockBlock> cb = SlashCB(tx.Slash);
      ASSERT_TRUE(cb.has_value()) << k.what;
      want = "slash: alarm " + Lead(*cb) + " is not provably malicious on this chain";
    }
    // Through the block's admission, as a block at the height above the tip is checked.
    std::vector<TX> block = k.before;
    block.push_back(tx);
    EXPECT_EQ(TXCheck(c.bc, block, 4).Message(), want) << k.what;
  }

  // A node without the chain has no grounds to refuse.
  NoDB.store(true);
  ledger l(c.bc, 4);
  // The missing submitter would be refused on a node that has the chain; here it passes.
  EXPECT_FALSE(slashCheck(l, Slash(good, "")));
  EXPECT_FALSE(SlashSeen(c.bc, HashOf(good)));
  // The flag is global to the process, so it has to be reset or later tests would run without a
  // store.
  NoDB.store(false);
}

// The register's entries, key hex → value.
std::map<std::string, std::string> Register() {
  // A missing bucket and an empty one both give an empty map, so tests can compare before the
  // first slash lands and after the last is undone.
  std::map<std::string, std::string> out;
  EXPECT_FALSE(blockDB().View([&](kv::Tx& tx) -> brova::Error {
    std::optional<kv::Bucket> b = tx.Bucket("slash");
    if (!b) return {};
    return b->ForEach([&](kv::ByteView k, kv::ByteView v) -> brova::Error {
      // Keys are raw hash bytes and are turned into hex to be readable in a failure; values stay
      // raw: four big-endian height bytes, then the alarmer's DID.
      out[handletest::Hex(k)] = std::string(AsText(v));
      return {};
    });
  }));
  return out;
}

std::string HexOf(const common::Hash& h) { return handletest::Hex(kv::ByteView(h.data(), 32)); }

TEST(SlashLanding, ALandedSlashIsRegisteredUntilItsBlockIsUndone) {
  Chain c;
  handletest::LogLines log;
  const ClockBlock first = Alarm(c, 2, kA);
  const ClockBlock second = Alarm(c, 3, kC, kD);  // D was drawn by nobody
  const int64_t grant = static_cast<int64_t>(kRegistrationGrant);

  c.Append({}, {Slash(first, kB)});
  EXPECT_TRUE(log.Has("_SLASH_ H:4 alarm of a0000001 slashed")) << log.All();
  // The fine moves whole: A falls to 900 coins and B rises to 1100.
  EXPECT_EQ(walletAt(kA, 4).balance, grant - static_cast<int64_t>(kSlashFine));
  EXPECT_EQ(walletAt(kB, 4).balance, grant + static_cast<int64_t>(kSlashFine));
  c.Append({}, {Slash(second, kA)});
  EXPECT_TRUE(SlashSeen(c.bc, HashOf(first)));
  EXPECT_TRUE(SlashSeen(c.bc, HashOf(second)));
  // The name stored with each hash is the alarmer's, A and C, not the submitter's.
  EXPECT_EQ(Register(), (std::map<std::string, std::string>{
                            {HexOf(HashOf(first)), BE32(4) + kA},
                            {HexOf(HashOf(second)), BE32(5) + kC},
                        }));

  // Landed: refused whoever submits it again.
  EXPECT_EQ(TXCheck(c.bc, {Slash(first, kC)}, 6).Message(),
            "slash: alarm " + Lead(first) + " already slashed");
  EXPECT_EQ(TXCheck(c.bc, {Slash(second, kB)}, 6).Message(),
            "slash: alarm " + Lead(second) + " already slashed");

  // Undoing block 5 takes back its registration only.
  ASSERT_EQ(Remove_Height(c.bc, 5), "");
  EXPECT_FALSE(SlashSeen(c.bc, HashOf(second)));
  EXPECT_TRUE(SlashSeen(c.bc, HashOf(first)));
  EXPECT_EQ(Register(), (std::map<std::string, std::string>{{HexOf(HashOf(first)), BE32(4) + kA}}));
  // With its entry gone, the second alarm can be slashed again at the height that was freed.
  EXPECT_FALSE(TXCheck(c.bc, {Slash(second, kB)}, 5));
  EXPECT_EQ(TXCheck(c.bc, {Slash(first, kC)}, 5).Message(),
            "slash: alarm " + Lead(first) + " already slashed");

  ASSERT_EQ(Remove_Height(c.bc, 4), "");
  EXPECT_TRUE(Register().empty());
  // Both effects on A are gone, the fine in block 4 and the fine it earned in block 5, so the sum
  // is the bare grant again.
  EXPECT_EQ(walletAt(kA, 9).balance, grant);
  EXPECT_FALSE(TXCheck(c.bc, {Slash(first, kC)}, 4));

  // Landed again by a later block, it is registered at that block's height.
  c.Append({}, {Slash(first, kC)});
  EXPECT_EQ(Register(), (std::map<std::string, std::string>{{HexOf(HashOf(first)), BE32(4) + kA}}));
  EXPECT_EQ(walletAt(kC, 4).balance, grant + static_cast<int64_t>(kSlashFine));
}

TEST(SlashLanding, AFineCanDriveTheAlarmersBalanceBelowZero) {
  Chain c;
  handletest::LogLines log;
  const ClockBlock alarm = Alarm(c, 2, kA);
  c.Append({}, {ledgertest::Transfer(kA, kC, 951 * kCoin)});  // A keeps 49 coins
  c.Append({}, {Slash(alarm, kB)});
  const int64_t grant = static_cast<int64_t>(kRegistrationGrant);
  // 49 coins less a fine of 100 leaves -51. The cast comes before the minus sign, since negating
  // the unsigned product would wrap.
  EXPECT_EQ(walletAt(kA, 5).balance, -static_cast<int64_t>(51 * kCoin));
  EXPECT_EQ(walletAt(kB, 5).balance, grant + static_cast<int64_t>(kSlashFine));
  EXPECT_TRUE(
      log.Has("_SLASH_ H:5 alarm of a0000001 slashed: 00000100 fine from a0000001 to the "
              "submitter a0000002"))
      << log.All();
  EXPECT_EQ(Register(), (std::map<std::string, std::string>{{HexOf(HashOf(alarm)), BE32(5) + kA}}));
  // A negative balance can send nothing, not even zero.
  EXPECT_EQ(TXCheck(c.bc, {ledgertest::Transfer(kA, kB, 0)}, 6).Message(),
            "a0000001: spendable -5100000000, sends 0");
}

// Exercises the two register functions without a chain of slashes: entries are written under
// height 7 and must go only when exactly that height is deleted.
TEST(SlashRegister, PutAndDeleteInsideOneTransaction) {
  Chain c;
  common::Hash x{}, y{};
  x[0] = 1;
  y[0] = 2;
  std::string short_key;
  // 0x7a is the letter z, so this is the hex form of the 32-byte key put below.
  for (int i = 0; i < 32; ++i) short_key += "7a";
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) -> brova::Error {
    // A block without slashes must leave no trace, not even an empty bucket.
    if (brova::Error err = slashRegPut(tx, 7, {})) return err;
    if (tx.Bucket("slash")) return brova::Error::New("an empty list made the bucket");
    if (brova::Error err = slashRegPut(tx, 7, {{x, kA}, {y, kB}})) return err;
    // A value too short to hold a height never matches one.
    brova::Result<kv::Bucket> b = tx.CreateBucketIfNotExists("slash");
    if (!b) return b.error();
    // The length is given because a string built from the literal alone would end at its first
    // zero byte.
    return b->Put(std::string(32, 'z'), std::string("\0\0", 2));
  }));
  EXPECT_TRUE(SlashSeen(c.bc, x));
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) { return slashRegDel(tx, 8); }));
  // Deleting height 8 matches nothing: x, y and the short value are all still there.
  EXPECT_EQ(Register().size(), 3u);
  ASSERT_FALSE(blockDB().Update([&](kv::Tx& tx) { return slashRegDel(tx, 7); }));
  EXPECT_FALSE(SlashSeen(c.bc, x));
  EXPECT_FALSE(SlashSeen(c.bc, y));
  EXPECT_EQ(Register(),
            (std::map<std::string, std::string>{{short_key, std::string("\0\0", 2)}}));
}

}  // namespace
}  // namespace blockchain
