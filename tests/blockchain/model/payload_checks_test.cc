/*
 * Builds payloads and blocks that each break one rule and compares the resulting message word for
 * word, with an empty message meaning a pass. Most rules run through one table, where a case
 * builds a payload, Sections or ReplayCheck judges it, and the expected text is made from that
 * same payload because it can contain hashes. Later tests cover the requester callback, the fit
 * between a header and its payload, the body of a clock block, and the merged and printed views of
 * a payload. The helpers at the top make DIDs of one repeated letter, so sort order can be read
 * from the letters.
 */
#include "blockchain/model/payload_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"

namespace blockchain {
namespace {

// 256 equal letters stand in for a DID, so FakeDID('a') sorts before FakeDID('b').
std::string FakeDID(char c) { return std::string(256, c); }
// The short form used in messages joins the first four and last four characters with '_', so
// FakeDID('a') appears as "aaaa_aaaa".
std::string ShortOf(char c) { return std::string(4, c) + "_" + std::string(4, c); }

common::Hash Filled(uint8_t b) {
  common::Hash h{};
  h.fill(b);
  return h;
}

// Gives the first three bytes as six lower-case hex digits, the length that the order messages and
// OrgLine print after a DID.
std::string Hex3(const common::Hash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // High half first: a byte 0x1f gives '1' and then 'f'.
    out.push_back(kDigits[h[i] >> 4]);
    out.push_back(kDigits[h[i] & 15]);
  }
  return out;
}

// Passing 0 as the letter makes a row with an empty ID. Connectors are set even when the argument
// is left out, so they are present and empty, not absent.
Node Row(char did, std::vector<std::string> connectors = {}) {
  Node n;
  n.ID = did == 0 ? std::string() : FakeDID(did);
  n.Connectors = std::move(connectors);
  return n;
}

TX Transfer(const std::string& from, const std::string& to, uint64_t amount) {
  TX tx;
  tx.From = from;
  tx.To = to;
  tx.Balance = amount;
  return tx;
}

// A name transaction as these tests use it: a requester, no recipient, an amount of 100 and the
// wanted name.
TX NameTX(const std::string& from, const std::string& name) {
  TX tx = Transfer(from, "", 100);
  tx.Name = name;
  return tx;
}

// Labels slot `index` of the section `kind` as coming from height `from_h`. A `hash` of 0 leaves
// the source hash zeroed, which is how a case builds a label without a source block; other values
// fill all its bytes.
ReplayRef Label(uint32_t kind, uint32_t index, uint32_t from_h, uint8_t hash) {
  ReplayRef r;
  r.Kind = kind;
  r.Index = index;
  r.Pos.FromH = from_h;
  r.Pos.Ord = 0;
  r.Pos.Hash = hash == 0 ? common::Hash{} : Filled(hash);
  return r;
}

// Two rows of DID 'a' whose item hashes ascend in list order.
std::vector<Node> SameDIDAscending() {
  // The connectors differ so that the two rows get different item hashes while sharing one DID.
  Node x = Row('a', {"x|1"});
  Node y = Row('a', {"y|1"});
  const common::Hash hx = RowItemHash(&x), hy = RowItemHash(&y);
  // Which of the two hashes is smaller is not known in advance, so the pair is sorted at run time.
  // Callers swap the result when they need a descending pair.
  if (!std::lexicographical_compare(hx.begin(), hx.end(), hy.begin(), hy.end())) std::swap(x, y);
  return {x, y};
}

// Two transfers by the same requester whose hashes ascend in list order.
std::vector<TX> SameRequesterAscending() {
  // The amounts 1 and 2 are the sole difference, enough to give two hashes under one requester.
  TX x = Transfer(FakeDID('b'), FakeDID('c'), 1);
  TX y = Transfer(FakeDID('b'), FakeDID('c'), 2);
  const common::Hash hx = BlockHash(x), hy = BlockHash(y);
  if (!std::lexicographical_compare(hx.begin(), hx.end(), hy.begin(), hy.end())) std::swap(x, y);
  return {x, y};
}

// Picks the function that judges a case: kSections runs Sections and kReplay runs ReplayCheck.
enum class Check { kSections, kReplay };

// One table row. `what` is printed on a failure, since the payload itself would be hard to
// recognise.
struct Case {
  const char* what;
  Check check;
  std::function<Payload()> build;
  // Receives the payload that was checked, so a message with hash digits can be computed from its
  // rows rather than written out.
  std::function<std::string(const Payload&)> want;  // "" = passes
};

// The expected text of a case that must pass.
std::string Pass(const Payload&) { return ""; }

// Each case should break just the rule it is named after, because one message is returned and
// another broken rule could hide the one under test.
TEST(PayloadChecks, EveryMessage) {
  const std::vector<Case> cases = {
      // ---- rows ----
      {"rows: one DID with two codes", Check::kSections,
       [] {
         // Ascending hashes keep the order rule satisfied, so the two different codes under one
         // DID are what is reported.
         Payload p;
         p.Nodes = SameDIDAscending();
         p.Attrs = {Attr::REGISTRATION, Attr::UPDATE};
         return p;
       },
       [](const Payload&) {
         return "rows: DID " + ShortOf('a') + " in two kinds (REGISTRATION, UPDATE)";
       }},
      {"rows: missing code counts as 0", Check::kSections,
       [] {
         // One code for two rows: row 0 has Attr(7), and row 1 has none, so it is read as Attr(0).
         // The DID therefore counts as having two kinds.
         Payload p;
         p.Nodes = SameDIDAscending();
         p.Attrs = {Attr{7}};
         return p;
       },
       [](const Payload&) { return "rows: DID " + ShortOf('a') + " in two kinds (Attr(7), Attr(0))"; }},
      {"rows: one DID, one code, ascending hashes", Check::kSections,
       [] {
         // Several rows of one DID are allowed when their codes agree and their hashes ascend.
         Payload p;
         p.Nodes = SameDIDAscending();
         p.Attrs = {Attr::UPDATE, Attr::UPDATE};
         return p;
       },
       Pass},
      {"rows: the same row twice", Check::kSections,
       [] {
         Payload p;
         p.Nodes = {Row('a'), Row('a')};
         return p;
       },
       [](const Payload&) { return "rows: the same MSG by " + ShortOf('a') + " twice"; }},
      {"rows: the same row twice, in two groups", Check::kSections,
       [] {
         Payload p;
         p.Nodes = {Row('a'), Row('a')};
         // The label on index 1 puts the two rows into different groups. Order is judged inside a
         // group, but a duplicate is still found across them.
         p.Replay = {Label(kReplayRow, 1, 5, 9)};
         return p;
       },
       [](const Payload&) { return "rows: the same MSG by " + ShortOf('a') + " twice"; }},
      {"rows: DIDs descend", Check::kSections,
       [] {
         Payload p;
         p.Nodes = {Row('b'), Row('a')};
         return p;
       },
       [](const Payload& p) {
         // The message names the offending item first and its predecessor second, hence index 1
         // before index 0.
         return "rows: " + ShortOf('a') + "/" + Hex3(RowItemHash(&p.Nodes[1])) + " after " +
                ShortOf('b') + "/" + Hex3(RowItemHash(&p.Nodes[0])) +
                " \u2014 not in (DID, hash) order";
       }},
      {"rows: one DID, hashes descend", Check::kSections,
       [] {
         Payload p;
         p.Nodes = SameDIDAscending();
         // With equal DIDs the hash breaks the tie, so swapping an ascending pair is enough to
         // break the order.
         std::swap(p.Nodes[0], p.Nodes[1]);
         return p;
       },
       [](const Payload& p) {
         return "rows: " + ShortOf('a') + "/" + Hex3(RowItemHash(&p.Nodes[1])) + " after " +
                ShortOf('a') + "/" + Hex3(RowItemHash(&p.Nodes[0])) +
                " \u2014 not in (DID, hash) order";
       }},
      {"rows: descending, but the first is replayed", Check::kSections,
       [] {
         Payload p;
         p.Nodes = {Row('b'), Row('a')};
         // With row 0 labelled and row 1 not, 'b' and 'a' belong to separate groups and are not
         // compared with each other.
         p.Replay = {Label(kReplayRow, 0, 5, 9)};
         return p;
       },
       Pass},
      {"rows: empty IDs are skipped", Check::kSections,
       [] {
         Payload p;
         // The two rows without an ID are identical, yet they are not reported as duplicates, and
         // they do not disturb the order of 'b' and 'c'.
         p.Nodes = {Row('b'), Row(0), Row(0), Row('c')};
         return p;
       },
       Pass},
      // ---- transactions and names ----
      {"txs: the same transaction twice", Check::kSections,
       [] {
         Payload p;
         // Equal fields give equal hashes, and the duplicate is reported as the same MSG by its
         // requester.
         p.TXs = {Transfer(FakeDID('b'), FakeDID('c'), 1), Transfer(FakeDID('b'), FakeDID('c'), 1)};
         return p;
       },
       [](const Payload&) { return "txs: the same MSG by " + ShortOf('b') + " twice"; }},
      {"txs: requesters descend", Check::kSections,
       [] {
         Payload p;
         p.TXs = {Transfer(FakeDID('c'), FakeDID('d'), 1), Transfer(FakeDID('b'), FakeDID('d'), 1)};
         return p;
       },
       [](const Payload&) {
         return "txs: " + ShortOf('b') + " after " + ShortOf('c') +
                " \u2014 not in (requester, hash) order";
       }},
      {"txs: one requester, hashes descend", Check::kSections,
       [] {
         Payload p;
         // Swapping the sorted pair leaves the requester equal on both sides, so the hash alone
         // breaks the order. Transaction messages show no hash digits, unlike those for rows.
         p.TXs = SameRequesterAscending();
         std::swap(p.TXs[0], p.TXs[1]);
         return p;
       },
       [](const Payload&) {
         return "txs: " + ShortOf('b') + " after " + ShortOf('b') +
                " \u2014 not in (requester, hash) order";
       }},
      {"txs: a paycheck is requested by its payee", Check::kSections,
       [] {
         Payload p;
         // The second transaction has an empty From, so its requester is the payee 'b', which
         // sorts before 'c'. Were the empty From used as the key, the message would not name 'b'.
         p.TXs = {Transfer(FakeDID('c'), FakeDID('d'), 1), Transfer("", FakeDID('b'), 1)};
         return p;
       },
       [](const Payload&) {
         return "txs: " + ShortOf('b') + " after " + ShortOf('c') +
                " \u2014 not in (requester, hash) order";
       }},
      {"txs: one requester, ascending hashes", Check::kSections,
       [] {
         Payload p;
         p.TXs = SameRequesterAscending();
         return p;
       },
       Pass},
      {"txs: descending, in separate groups", Check::kSections,
       [] {
         Payload p;
         p.TXs = {Transfer(FakeDID('c'), FakeDID('d'), 1), Transfer(FakeDID('b'), FakeDID('d'), 1)};
         // Index 1 is replayed and index 0 is not, so the descending pair is split into two
         // groups, as with rows.
         p.Replay = {Label(kReplayTX, 1, 4, 7)};
         return p;
       },
       Pass},
      {"names: the same transaction twice", Check::kSections,
       [] {
         Payload p;
         p.Names = {NameTX(FakeDID('b'), "bob"), NameTX(FakeDID('b'), "bob")};
         return p;
       },
       [](const Payload&) { return "names: the same MSG by " + ShortOf('b') + " twice"; }},
      {"names: requesters descend", Check::kSections,
       [] {
         Payload p;
         p.Names = {NameTX(FakeDID('c'), "carol"), NameTX(FakeDID('b'), "bob")};
         return p;
       },
       [](const Payload&) {
         return "names: " + ShortOf('b') + " after " + ShortOf('c') +
                " \u2014 not in (requester, hash) order";
       }},
      {"names: one name twice, two requesters", Check::kSections,
       [] {
         Payload p;
         // Requesters ascend and the transactions differ, which leaves the repeated name as the
         // one broken rule.
         p.Names = {NameTX(FakeDID('b'), "bob"), NameTX(FakeDID('c'), "bob")};
         return p;
       },
       [](const Payload&) { return std::string("names: \"bob\" twice"); }},
      {"names: quoted with escapes", Check::kSections,
       [] {
         Payload p;
         // The name holds a double quote, and the message must print it with a backslash before
         // it.
         p.Names = {NameTX(FakeDID('b'), "a\"b"), NameTX(FakeDID('c'), "a\"b")};
         return p;
       },
       [](const Payload&) { return std::string("names: \"a\\\"b\" twice"); }},
      {"one transaction in each section", Check::kSections,
       [] {
         Payload p;
         // The same transaction stands in both sections and passes, so duplicates are searched
         // within a section and not between TXs and Names.
         p.TXs = {NameTX(FakeDID('b'), "bob")};
         p.Names = {NameTX(FakeDID('b'), "bob")};
         return p;
       },
       Pass},
      {"absent payload", Check::kSections, [] { return Payload(); }, Pass},
      // ---- replay labels ----
      {"replay: history without labels", Check::kReplay,
       [] {
         Payload p;
         // Indexing the map creates the entry for height 4 while Replay stays empty.
         p.Hist[4] = Filled(7);
         return p;
       },
       [](const Payload&) { return std::string("replay: hist without labels"); }},
      {"replay: more history than labels", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1)};
         p.Replay = {Label(kReplayTX, 0, 4, 7)};
         // Both entries are well formed and height 4 matches the label, so the count is what
         // fails: 2 entries for 1 label.
         p.Hist = {{4, Filled(7)}, {5, Filled(8)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: 2 hist entries for 1 labels"); }},
      {"replay: unknown kind", Check::kReplay,
       [] {
         Payload p;
         // The kinds in use are 0 for rows, 1 for transactions and 2 for names, as the slot
         // messages below show, so 3 is the first unknown one.
         p.Replay = {Label(3, 0, 4, 7)};
         p.Hist = {{4, Filled(7)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: kind 3"); }},
      {"replay: slot out of range", Check::kReplay,
       [] {
         Payload p;
         p.Nodes = {Row('a')};
         // A slot is printed as kind/index. One row means index 0 is the last valid one, so row
         // index 1 gives "slot 0/1".
         p.Replay = {Label(kReplayRow, 1, 4, 7)};
         p.Hist = {{4, Filled(7)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: slot 0/1 out of range"); }},
      {"replay: slot labelled twice", Check::kReplay,
       [] {
         Payload p;
         p.Names = {NameTX("a", "n")};
         // Two equal labels for the first name. The history entry is valid, so the repeated slot
         // is the fault found.
         p.Replay = {Label(kReplayName, 0, 4, 7), Label(kReplayName, 0, 4, 7)};
         p.Hist = {{4, Filled(7)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: slot 2/0 labeled twice"); }},
      {"replay: label without source height", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1)};
         p.Replay = {Label(kReplayTX, 0, 0, 7)};
         p.Hist = {{0, common::Hash{}}};  // would fail too, but labels come first
         return p;
       },
       [](const Payload&) { return std::string("replay: slot 1/0 has no original position"); }},
      {"replay: label without source hash", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1)};
         // The height is set but the hash is not, and both are needed for an original position.
         // The empty history would fail as well, so the position is checked first.
         p.Replay = {Label(kReplayTX, 0, 4, 0)};
         return p;
       },
       [](const Payload&) { return std::string("replay: slot 1/0 has no original position"); }},
      {"replay: source height not in history", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1)};
         p.Replay = {Label(kReplayTX, 0, 4, 7)};
         // The counts agree at 1 and 1, but the entry is for height 5 while the label needs height
         // 4.
         p.Hist = {{5, Filled(7)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: H_4 not pinned to the label's block"); }},
      {"replay: history pins another block", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1)};
         p.Replay = {Label(kReplayTX, 0, 4, 7)};
         // Height 4 is present this time, but its hash is not the one in the label. The message is
         // the same as for a missing height.
         p.Hist = {{4, Filled(8)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: H_4 not pinned to the label's block"); }},
      {"replay: history entry pinned to nothing", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1), Transfer("a", "b", 2)};
         // Two labels are needed here: with one, the two history entries would already fail on the
         // count. Both labels are satisfied by height 4, so the check goes on to the entry at
         // height 9 with its zeroed hash.
         p.Replay = {Label(kReplayTX, 0, 4, 7), Label(kReplayTX, 1, 4, 7)};
         p.Hist = {{4, Filled(7)}, {9, common::Hash{}}};
         return p;
       },
       [](const Payload&) { return std::string("replay: H_9 pinned to nothing"); }},
      {"replay: history entry at height 0", Check::kReplay,
       [] {
         Payload p;
         p.TXs = {Transfer("a", "b", 1), Transfer("a", "b", 2)};
         p.Replay = {Label(kReplayTX, 0, 4, 7), Label(kReplayTX, 1, 4, 7)};
         // Height 0 is refused even with a filled hash, so an entry needs both a height and a
         // hash.
         p.Hist = {{4, Filled(7)}, {0, Filled(7)}};
         return p;
       },
       [](const Payload&) { return std::string("replay: H_0 pinned to nothing"); }},
      {"replay: two labels pinned to one height", Check::kReplay,
       [] {
         Payload p;
         p.Nodes = {Row('a')};
         p.TXs = {Transfer("a", "b", 1)};
         p.Replay = {Label(kReplayRow, 0, 4, 7), Label(kReplayTX, 0, 4, 7)};
         // One history entry serves two labels from the same block, so fewer entries than labels
         // is valid.
         p.Hist = {{4, Filled(7)}};
         return p;
       },
       Pass},
      {"replay: nothing to check", Check::kReplay, [] { return Payload(); }, Pass},
  };
  for (const Case& c : cases) {
    const Payload p = c.build();
    // AsWritten takes the requester straight from the transaction, which keeps the table free of
    // any ledger state.
    const brova::Error err = c.check == Check::kSections ? Sections(&p, AsWritten) : ReplayCheck(&p);
    EXPECT_EQ(err.Message(), c.want(p)) << c.what;
  }
  // An absent payload gives no error in either check.
  EXPECT_FALSE(Sections(nullptr, AsWritten));
  EXPECT_FALSE(ReplayCheck(nullptr));
}

TEST(PayloadChecks, RequestersResolveThroughTheLedger) {
  // "alice" sorts before DID b as written, after it once resolved to DID f.
  Payload p;
  p.Height = 8;
  // As text, "alice" comes before the DID of 'b', so this order is right until the requester is
  // resolved.
  p.TXs = {Transfer("alice", FakeDID('c'), 1), Transfer(FakeDID('b'), FakeDID('c'), 1)};
  EXPECT_FALSE(Sections(&p, AsWritten));
  uint32_t asked = 0;
  const RequesterFn resolved = [&](uint32_t h, const TX& tx) {
    // Records the height passed by Sections, which must be the payload's own so that names are
    // resolved as of that height.
    asked = h;
    const std::string& party = TXSigner(tx);
    return party == "alice" ? FakeDID('f') : party;
  };
  // The same payload now has the keys 'f' and 'b', which descend. The message shows the resolved
  // requester, not "alice".
  EXPECT_EQ(Sections(&p, resolved).Message(), "txs: " + ShortOf('b') + " after " + ShortOf('f') +
                                                  " \u2014 not in (requester, hash) order");
  EXPECT_EQ(asked, 8u);
}

// A block whose header was derived from its payload, so committer and roots agree. Tests start
// from it and spoil one thing. It is built anew on each call, so the changes of one case do not
// reach the next.
Block FittingBlock() {
  auto p = std::make_shared<Payload>();
  p->Nodes = {Row('a')};
  // The codes must match the rows in number before ActiveHeader can compute the roots.
  p->Attrs = {Attr::REGISTRATION};
  p->CommitterID = FakeDID('c');
  Block b;
  b.Header = std::make_shared<BlockHeader>(*ActiveHeader(3, *p, FakeDID('a'), 10, Filled(1)));
  b.Signature = Bytes{1};
  b.Payload = p;
  return b;
}

// Which of the two messages appears depends on the payload: with a payload present a mismatch
// reads `differs`, and without one it reads `passive`. A missing header follows the same split.
TEST(HeaderFits, Table) {
  struct Case {
    const char* what;
    std::function<void(Block&)> change;
    std::string want;
  };
  const std::string differs = "header differs from its payload";
  const std::string passive = "passive header with payload fields";
  // Turns the block into a valid passive one. Cases call it before their own change, because it
  // replaces the header and drops payload and signature.
  const auto make_passive = [](Block& b) {
    *b.Header = PassiveHeader(3, 10, Filled(1), FakeDID('a'));
    b.Payload = nullptr;
    b.Signature.reset();
  };
  const std::vector<Case> cases = {
      {"active block as built", [](Block&) {}, ""},
      {"committer differs", [](Block& b) { b.Header->CommitterID = FakeDID('d'); }, differs},
      {"type 0 with payload", [](Block& b) { b.Header->Type = 0; }, differs},
      {"row root differs", [](Block& b) { b.Payload->Nodes[0].IsFull = true; }, differs},
      {"rows and codes out of step", [](Block& b) { b.Payload->Attrs.clear(); }, differs},
      {"tx root differs", [](Block& b) { b.Payload->TXs = {Transfer("a", "b", 1)}; }, differs},
      {"no header, payload", [](Block& b) { b.Header = nullptr; }, differs},
      {"passive", make_passive, ""},
      {"passive with empty signature",
       [&](Block& b) {
         make_passive(b);
         // A present but empty signature counts as no signature.
         b.Signature = Bytes{};
       },
       ""},
      {"passive with signature",
       [&](Block& b) {
         make_passive(b);
         b.Signature = Bytes{1};
       },
       passive},
      {"passive with a root",
       [&](Block& b) {
         make_passive(b);
         b.Header->TXRoot = Filled(2);
       },
       passive},
      {"passive with committer",
       [&](Block& b) {
         make_passive(b);
         b.Header->CommitterID = "x";
       },
       passive},
      {"passive with type 1",
       [&](Block& b) {
         make_passive(b);
         b.Header->Type = 1;
       },
       passive},
      {"no header, no payload",
       [&](Block& b) {
         make_passive(b);
         b.Header = nullptr;
       },
       passive},
  };
  for (const Case& c : cases) {
    Block b = FittingBlock();
    // The change works on a block made for this case, never on a shared one.
    c.change(b);
    EXPECT_EQ(HeaderFits(b).Message(), c.want) << c.what;
  }
}

// A clock block's body is accepted when it carries a block whose height and hash match the clock
// block's header. Each refusal starts from a fresh valid one.
TEST(ClockBlockBody, Table) {
  const Block block = FittingBlock();
  const auto make = [&] {
    ClockBlock cb;
    cb.Header->NodeID = FakeDID('a');
    cb.Header->Height = block.Head().Height;
    cb.Header->NewBlockHash = BlockHash(block);
    cb.Header->Timestamp = 1;
    cb.Header->IsFull = true;
    cb.Header->Version = kVersion;
    // A copy is carried so that changing its timestamp below does not alter `block`, which later
    // calls of `make` read again.
    cb.NewBlock = std::make_shared<Block>(Copy(block));
    return cb;
  };
  ClockBlock ok = make();
  EXPECT_TRUE(BodyOK(ok));
  ClockBlock none = make();
  none.NewBlock = nullptr;
  EXPECT_FALSE(BodyOK(none));
  ClockBlock height = make();
  // The header now says height 4 while the carried block is at 3.
  height.Header->Height++;
  EXPECT_FALSE(BodyOK(height));
  ClockBlock other = make();
  // The height still agrees here, so it takes the comparison with NewBlockHash to notice the
  // change.
  other.NewBlock->Header->Timestamp++;
  EXPECT_FALSE(BodyOK(other));
  ClockBlock headless = make();
  headless.Header = nullptr;
  EXPECT_FALSE(BodyOK(headless));
}

TEST(PayloadSections, Empty) {
  // An absent payload is not an empty one.
  EXPECT_FALSE(Empty(nullptr));
  Payload p;
  // Founders, codes and history alone leave a payload empty. A committer, a row or a name is
  // enough to end that, as the copies below show.
  p.Founders = {FakeDID('a')};
  p.Attrs = {Attr::UPDATE};
  p.Hist[1] = Filled(1);
  EXPECT_TRUE(Empty(&p));
  Payload committed = p;
  committed.CommitterID = "x";
  EXPECT_FALSE(Empty(&committed));
  Payload with_row = p;
  with_row.Nodes = {Row('a')};
  EXPECT_FALSE(Empty(&with_row));
  Payload with_name = p;
  with_name.Names = {NameTX("a", "n")};
  EXPECT_FALSE(Empty(&with_name));
}

TEST(PayloadSections, AllTXsOrder) {
  EXPECT_TRUE(AllTXs(nullptr, AsWritten).empty());

  Payload p;
  // Letters alternate between the sections, so a correct merge by requester reads a, b, c, d, e
  // and takes from Names and TXs in turn.
  p.TXs = {Transfer(FakeDID('b'), "x", 1), Transfer(FakeDID('d'), "x", 1)};
  p.Names = {NameTX(FakeDID('a'), "n1"), NameTX(FakeDID('c'), "n2"), NameTX(FakeDID('e'), "n3")};
  const auto merged = AllTXs(&p, AsWritten);
  // ASSERT stops the test on a wrong size, before elements are used.
  ASSERT_EQ(merged.size(), 5u);
  // The result holds pointers into the payload, so they stay valid as long as its TXs and Names
  // are not changed.
  const std::vector<const TX*> want = {&p.Names[0], &p.TXs[0], &p.Names[1], &p.TXs[1],
                                       &p.Names[2]};
  EXPECT_EQ(merged, want);

  // Equal keys: the name transaction goes first.
  Payload tie;
  // One transaction in both sections gives the same requester and the same hash. Comparing
  // addresses tells which section came first.
  tie.TXs = {NameTX(FakeDID('a'), "n")};
  tie.Names = {NameTX(FakeDID('a'), "n")};
  const auto tied = AllTXs(&tie, AsWritten);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0], &tie.Names[0]);

  // With a replay label the sections stay apart, transactions first.
  p.Replay = {Label(kReplayTX, 0, 3, 3)};
  // The keys have not changed, so the different order comes from the single label alone.
  const auto apart = AllTXs(&p, AsWritten);
  const std::vector<const TX*> want_apart = {&p.TXs[0], &p.TXs[1], &p.Names[0], &p.Names[1],
                                             &p.Names[2]};
  EXPECT_EQ(apart, want_apart);
}

TEST(PayloadSections, OrgLine) {
  // The absent payload has a text of its own instead of an empty line.
  EXPECT_EQ(OrgLine(nullptr, AsWritten), "nil");
  Payload p;
  p.Nodes = {Row('a'), Row('b')};
  p.Attrs = {Attr::REGISTRATION, Attr::REGISTRATION};
  p.TXs = {Transfer("alice", FakeDID('c'), 1)};
  p.Names = {NameTX(FakeDID('d'), "bob")};
  // The label marks row 1 as replayed from height 12, which is printed as "R@12" after that row's
  // hash.
  p.Replay = {Label(kReplayRow, 1, 12, 5)};
  // The line lists each section with its count and items, then the verdict on order. A requester
  // written as a plain name is followed by that spelling in brackets, and a name transaction by
  // the name it asks for.
  const std::string want =
      "rows 2 [ " + ShortOf('a') + "/" + Hex3(RowItemHash(&p.Nodes[0])) + " " + ShortOf('b') +
      "/" + Hex3(RowItemHash(&p.Nodes[1])) + "R@12 ] | txs 1 [ alice/" +
      Hex3(BlockHash(p.TXs[0])) + "(as \"alice\") ] | names 1 [ " + ShortOf('d') + "/" +
      Hex3(BlockHash(p.Names[0])) + ":\"bob\" ] | order ok";
  EXPECT_EQ(OrgLine(&p, AsWritten), want);

  p.Nodes = {Row('b'), Row('a')};
  // The labels have to go as well: with row 1 still labelled, the two rows would be in separate
  // groups and their order would not count as broken.
  p.Replay.clear();
  const std::string line = OrgLine(&p, AsWritten);
  // Matches just the start of the verdict, up to the offending DID, and leaves out the hashes that
  // follow.
  EXPECT_NE(line.find(" ] | order BROKEN: rows: " + ShortOf('a')), std::string::npos) << line;
}

}  // namespace
}  // namespace blockchain
