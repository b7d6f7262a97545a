// The cell verdict lines over the evidence state and the chain's blocks as given: one table
// of the height line's cases and one of the claim line's.
#include "service/payload/cell_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "brova/base/hex.h"
#include "utils/short_form.h"

namespace {

using service::CandOfHeight;
using service::CellView;

// DIDs whose short forms sort the other way round from the full texts.
const std::string A = "abcd" + std::string(20, '0') + "9999";
const std::string B = "abcd" + std::string(20, '1') + "0000";
const std::string C = "cccc" + std::string(20, '2') + "cccc";

// Blocks here are known only by hash, so a number in the first byte is enough to tell them apart.
common::Hash H(uint8_t n) { return common::Hash{n, 7}; }
// The form in which the wrote set names a signature: the block's hash in hex, a bar, then the
// connector's DID. Signatures on the won block are looked up by it.
std::string Key(const common::Hash& h, const std::string& oc) {
  return brova::HexEncode(h) + "|" + oc;
}

blockchain::Node Row(std::vector<std::string> column) {
  blockchain::Node n;
  n.ID = "me";
  n.Connectors = std::move(column);
  return n;
}

TEST(CellLine, TellsWhoSignedTheWonBlockAndWhatWasDropped) {
  const std::string won = utils::Short(brova::HexEncode(H(1)));
  const std::string a = utils::Short(A), b = utils::Short(B), c = utils::Short(C);
  const blockchain::Node abc = Row({A + "|1", B + "|2", C + "|3"});
  // The empty DID counts neither as signed nor as missing, so the total is 2 and not 3. The "@x"
  // after B is not part of its DID: B's plain key in wroteB still matches.
  const blockchain::Node gap = Row({A + "|1", "|2", B + "@x|3"});
  const std::set<std::string> wroteAC = {Key(H(1), A), Key(H(1), C)};
  const std::set<std::string> wroteB = {Key(H(1), B)};
  // H(1) is the won block, so its entry is no loser. The other two give 2 blocks and 2 + 3 = 5
  // dropped signatures.
  const CandOfHeight losers = {{H(1), {{A, {}}}},
                               {H(2), {{A, {}}, {B, {}}}},
                               {H(3), {{A, {}}, {B, {}}, {C, {}}}}};
  const std::map<std::string, int64_t> rej = {{"notcol", 2}, {"badoc", 1}};
  const std::set<std::string> signedFor = {"x", "y"};
  struct Case {
    const char* name;
    // The view holds pointers, so the sets and rows above must outlive the cases. Members left out
    // of an initializer keep their defaults, which the line reports as zeros.
    CellView v;
    std::string centre;
    std::string rest;
  };
  const std::string quiet = " | losers 0 block(s), 0 sigs dropped | refused notcol 0 badoc 0 | "
                            "as OC: signed for 0 centers";
  // The missing connectors come out as a, b, c although b's short form sorts before a's, so the
  // order is not taken from the printed text.
  const std::vector<Case> cases = {
      {"no row",
       {.h = 7, .won = H(1), .wrote = &wroteAC, .cand = &losers, .rej = &rej, .signedFor = &signedFor},
       "center: no column (not registered yet)",
       " | losers 2 block(s), 5 sigs dropped | refused notcol 2 badoc 1 | as OC: signed for 2 "
       "centers"},
      {"two of three",
       {.h = 7, .won = H(1), .row = &abc, .wrote = &wroteAC},
       "center: 2/3 OCs signed won " + won + " (OCs " + a + " " + c + "; missing " + b + ")",
       quiet},
      {"none",
       {.h = 7, .won = H(1), .row = &abc},
       "center: 0/3 OCs signed won " + won + " (OCs none; missing " + a + " " + b + " " + c + ")",
       quiet},
      {"an empty DID is left out",
       {.h = 7, .won = H(1), .row = &gap, .wrote = &wroteB},
       "center: 1/2 OCs signed won " + won + " (OCs " + b + "; missing " + a + ")", quiet},
  };
  for (const Case& k : cases) {
    // A one-digit height is followed by six spaces, which puts the text after 16 characters.
    EXPECT_EQ(service::cellLine(k.v), "_CELL_ H:7      " + k.centre + k.rest) << k.name;
  }
  CellView wide{.h = 1234567, .won = H(1), .row = &abc};
  // A height of seven digits fills those 16 characters and is printed whole.
  EXPECT_EQ(service::cellLine(wide).substr(0, 16), "_CELL_ H:1234567");
}

TEST(CellLine, OrNoneJoinsOrSaysNone) {
  EXPECT_EQ(service::orNone({}), "none");
  EXPECT_EQ(service::orNone({"a", "b"}), "a b");
}

TEST(CellClaimLine, CountsOnlineHeightsAndEachConnectorOncePerHeight) {
  // Heights 1..10; 3 and 4 are not on the chain.
  std::map<uint32_t, blockchain::BlockPtr> chain;
  for (uint32_t h = 1; h <= 10; ++h) {
    if (h == 3 || h == 4) continue;
    auto b = std::make_shared<blockchain::Block>();
    b->Header->Height = h;
    chain[h] = b;
  }
  // Gives null for a height the chain lacks, so the claim line has to cope with gaps such as 3 and
  // 4.
  const auto blockAt = [&](uint32_t h) -> blockchain::BlockPtr {
    const auto it = chain.find(h);
    return it == chain.end() ? nullptr : it->second;
  };
  const auto hash = [&](uint32_t h) { return blockchain::BlockHash(*chain.at(h)); };
  blockchain::EvidenceByHeight ev;
  // A signs the kept block at five heights, which makes the center online at 5 of 10. The missing
  // heights 3 and 4 still count in the 10.
  for (uint32_t h : {1u, 2u, 5u, 6u, 7u}) ev[h].push_back({A, hash(h), {}});
  ev[1].push_back({B, hash(1), {}});
  ev[1].push_back({B, hash(1), {}});  // a repeated line counts once
  ev[8].push_back({C, H(9), {}});     // a block the chain did not keep
  ev[3].push_back({C, H(9), {}});     // a height missing from the chain
  blockchain::EvidenceByHeight lost;
  // The hash is not that of the block kept at height 2, so this signature makes no height online
  // and A is not listed.
  lost[2].push_back({A, H(9), {}});

  blockchain::ClaimWork unpaid;
  // Amounts are printed with eight decimals: 123456789 becomes 1.23456789.
  unpaid.OCs[A] = 123456789;
  blockchain::ClaimWork paid;
  // The paid heights are printed from the claim work and not from the count of online heights, so
  // 7 stands beside 5/10.
  paid.Center = 7;
  paid.OCs[B] = 200000000;
  const std::string a = utils::Short(A), b = utils::Short(B);
  const std::string notPaid = "not paid (online half the period or less: OCs only if none missing)";
  struct Case {
    const char* name;
    uint32_t f, to;
    const blockchain::ClaimWork* work;
    const blockchain::EvidenceByHeight* ev;
    std::string want;
  };
  // A connector's share is taken of the online heights: A has 5/5 and B 1/5. C signed only a block
  // that was not kept and a missing height, so it does not appear. Without claim work, or with a
  // window whose end lies before its start, the line is empty.
  const std::vector<Case> cases = {
      {"centre not paid", 1, 10, &unpaid, &ev,
       "_CELL_ claim H_1..H_10: center online 5/10 → " + notPaid + " | OC " + a +
           " 5/5 paid 1.23456789, " + b + " 1/5 not paid"},
      {"centre paid", 1, 10, &paid, &ev,
       "_CELL_ claim H_1..H_10: center online 5/10 → paid for 7 heights | OC " + a +
           " 5/5 not paid, " + b + " 1/5 paid 2.00000000"},
      {"only lost blocks", 1, 10, &paid, &lost,
       "_CELL_ claim H_1..H_10: center online 0/10 → paid for 7 heights | OC no OC signed any "
       "written block"},
      {"no work", 1, 10, nullptr, &ev, ""},
      {"an empty window", 5, 4, &paid, &ev, ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(service::cellClaimLine(k.f, k.to, k.work, *k.ev, blockAt), k.want) << k.name;
  }
}

}  // namespace
