/*
 * Answers questions about one DID's money by rebuilding history lines from blocks or, when Phone
 * is set, by asking a connector through prAsk. ledgerWith turns a block's transactions into lines
 * without balances; linesOf adds unexplained credit and fills in the balances. Ledger and LinesAt
 * supply it with the wallet row and the balance after the block, and PaidAt picks its paycheck
 * from LinesAt. A question that cannot be answered yields an empty result.
 */
#include "blockchain/ledger/ledger_queries.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"

namespace blockchain {
namespace {

// Balances step with two's-complement wrap-around, as the wallet adds them up.
int64_t Plus(int64_t b, uint64_t a) { return static_cast<int64_t>(static_cast<uint64_t>(b) + a); }
// Undoes Plus exactly, which the backward walks in linesOf and Ledger rely on; the step through
// uint64_t avoids signed overflow, which is undefined behaviour.
int64_t Minus(int64_t b, uint64_t a) { return static_cast<int64_t>(static_cast<uint64_t>(b) - a); }

// The parties of one block's transactions, each resolved once.
class Parties {
 public:
  // Height 0 has no height before it, so it stays 0 instead of wrapping to 4294967295.
  Parties(BlockChain& bc, uint32_t h) : bc_(bc), before_(h == 0 ? 0 : h - 1) {}

  // The DID the text stands for before the block, else the text as written.
  const std::string& Of(const std::string& text) {
    auto it = seen_.find(text);
    if (it != seen_.end()) return it->second;
    brova::Result<std::string> did = PartyAt(bc_, text, before_);
    // A text that resolves to nobody is remembered as itself, so it is not looked up again.
    // References handed out stay valid while later texts are added, because std::map does not move
    // its elements.
    return seen_.emplace(text, did ? *did : text).first->second;
  }
  bool Is(const std::string& text, const std::string& me) {
    return !text.empty() && RegistryDID(Of(text)) == me;
  }

 private:
  BlockChain& bc_;
  uint32_t before_;
  std::map<std::string, std::string> seen_;
};

LedgerEntry Line(uint32_t h, std::string kind) {
  LedgerEntry e;
  e.H = h;
  e.K = std::move(kind);
  return e;
}

PRQuery Query(std::string op, std::string_view pk) {
  PRQuery q;
  q.Op = std::move(op);
  q.PK = std::string(pk);
  return q;
}

}  // namespace

// Decides the direction in which linesOf steps a balance; a kind not listed counts as a debit. For
// "gave" and "got" this makes no difference, as their amount stays 0.
bool creditsKind(std::string_view kind) {
  return kind == "in" || kind == "pay" || kind == "cell" || kind == "fee" || kind == "dd";
}

std::vector<LedgerEntry> ledgerWith(BlockChain& bc, const Block& block, std::string_view pk) {
  const std::string me = RegistryDID(pk);
  const BlockHeader& head = block.Head();
  const uint32_t h = head.Height;
  Parties parties(bc, h);
  std::vector<LedgerEntry> out;
  // A transaction carried again (twice in the block, or above the block it landed in) was
  // voided when the block was applied: it wrote nothing, so it gets no line.
  std::unordered_set<std::string> seen;
  for (const TX* tx : block.PayloadTXs(Requester(bc))) {
    if (!seen.insert(TXKey(*tx)).second || landedBelow(*tx, h)) continue;
    if (!tx->Name.empty()) {
      if (parties.Is(tx->From, me)) {
        LedgerEntry e = Line(h, tx->To.empty() ? "name" : "gave");
        if (tx->To.empty()) {
          e.A = tx->Balance;
        } else {
          e.O = parties.Of(tx->To);
        }
        e.N = tx->Name;
        out.push_back(std::move(e));
      }
      if (parties.Is(tx->To, me)) {
        LedgerEntry e = Line(h, "got");
        e.O = parties.Of(tx->From);
        e.N = tx->Name;
        out.push_back(std::move(e));
      }
    } else if (!tx->From.empty()) {
      // A DID that pays itself gets both an "out" and an "in" line, so the two tests are
      // independent and the amounts cancel.
      if (parties.Is(tx->From, me)) {
        LedgerEntry e = Line(h, "out");
        e.A = tx->Balance;
        e.O = parties.Of(tx->To);
        out.push_back(std::move(e));
      }
      if (parties.Is(tx->To, me)) {
        LedgerEntry e = Line(h, "in");
        e.A = tx->Balance;
        e.O = parties.Of(tx->From);
        out.push_back(std::move(e));
      }
    } else if (!tx->To.empty() && RegistryDID(tx->To) == me) {
      // Paychecks and slashes name their payee as a DID: no name resolution.
      LedgerEntry e = Line(h, "pay");
      e.A = tx->Balance;
      if (!tx->Runs.empty()) {
        // Starting from the largest value lets the minimum find the earliest run: starts 120 and
        // 95 give F = 95. Without runs F stays 0 and is left out of the JSON.
        e.F = std::numeric_limits<uint32_t>::max();
        for (const CellRun& run : tx->Runs) e.F = std::min(e.F, run.Start);
      }
      e.P = ClaimEnd(*tx);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<LedgerEntry> linesOf(BlockChain& bc, const Block& block, std::string_view did,
                                 const Wallet& row, int64_t balanceAfter) {
  const BlockHeader& head = block.Head();
  const uint32_t h = head.Height;
  std::vector<LedgerEntry> out = ledgerWith(bc, block, did);

  uint64_t explained = 0;
  for (const LedgerEntry& e : out) {
    if (creditsKind(e.K)) explained += e.A;
  }
  // A wallet credit of 500 with a "pay" line of 300 leaves 200 for a "cell" line. The comparison
  // also keeps the unsigned subtraction from wrapping when the lines explain more than the row.
  if (explained < row.Credit) {
    LedgerEntry e = Line(h, "cell");
    e.A = row.Credit - explained;
    out.push_back(std::move(e));
  }

  // Only the balance after the last line is known, so the walk goes backwards: with 1000 at the
  // end, a last "in" of 200 gets B = 1000 and an "out" of 50 before it gets 800, from a start of
  // 850.
  int64_t running = balanceAfter;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    it->B = running;
    it->T = head.Timestamp;
    running = creditsKind(it->K) ? Minus(running, it->A) : Plus(running, it->A);
  }
  return out;
}

std::vector<LedgerEntry> Ledger(BlockChain& bc, std::string_view did, int64_t n) {
  std::vector<LedgerEntry> out;
  if (n <= 0) return out;
  const size_t want = static_cast<size_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
  if (Phone.load()) {
    PRQuery q = Query("ledger", did);
    q.N = n;
    if (!prAsk(bc, out, q)) return {};
    // A connector's answer never makes a longer history than was asked for.
    if (out.size() > want) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(want));
    return out;
  }
  int64_t running = WalletOf(bc, did).balance;
  walletBack(did, [&](uint32_t x, uint64_t debit, uint64_t credit, uint32_t paid) {
    if (BlockPtr block = Read_Height(bc, x)) {
      std::vector<LedgerEntry> lines = linesOf(bc, *block, did, Wallet{debit, credit, paid}, running);
      // Taken from the block's end, so when only some of its lines fit, the newest are kept.
      for (auto it = lines.rbegin(); it != lines.rend() && out.size() < want; ++it) {
        out.push_back(std::move(*it));
      }
    }
    // Undoes this row to reach the balance before the block: 900 with debit 100 and credit 300
    // gives 700. It runs even when the block could not be read, so that gap does not shift the
    // balances of older lines.
    running = Minus(Plus(running, debit), credit);
    return out.size() < want;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<LedgerEntry> LinesAt(BlockChain& bc, std::string_view did, uint32_t h) {
  if (Phone.load()) {
    std::vector<LedgerEntry> out;
    PRQuery q = Query("linesat", did);
    q.H = h;
    if (!prAsk(bc, out, q)) return {};
    return out;
  }
  const WalletAsOf row = walletAsOf(did, h);
  // The row found may come from a lower height: one at 90 in answer to 100 means that block 100
  // did not change the wallet.
  if (!row.ok || row.at != h) return {};
  BlockPtr block = Read_Height(bc, h);
  if (block == nullptr) return {};
  return linesOf(bc, *block, did, row.row, walletAt(did, h).balance);
}

std::optional<LedgerEntry> PaidAt(BlockChain& bc, std::string_view did, uint32_t h, uint32_t p) {
  if (Phone.load()) {
    std::optional<LedgerEntry> line;
    PRQuery q = Query("paidat", did);
    q.H = h;
    q.Seq = p;
    if (!prAsk(bc, line, q)) return std::nullopt;
    // The caller books a paycheck as landed on this line: take only the line it asked for.
    if (line && (line->K != "pay" || line->H != h || line->P != p)) return std::nullopt;
    return line;
  }
  for (LedgerEntry& e : LinesAt(bc, did, h)) {
    if (e.K == "pay" && e.P == p) return std::move(e);
  }
  return std::nullopt;
}

std::string DDAt(BlockChain& bc, std::string_view did, uint32_t h) {
  if (Phone.load()) {
    std::string answer;
    PRQuery q = Query("ddat", did);
    q.H = h;
    if (!prAsk(bc, answer, q) || (answer != "1" && answer != "0")) return "";
    return answer;
  }
  if (h < 3) return "";
  brova::Result<DIDList> row = OrganizerRow(bc, h - 1);
  if (!row || Read_Height(bc, h) == nullptr) return "";
  const std::string me = RegistryDID(did);
  if (std::none_of(row->begin(), row->end(),
                   [&](const std::string& m) { return RegistryDID(m) == me; })) {
    return "";
  }
  std::optional<std::vector<Attend>> proofs = bc.listener.ProofView(h);
  // With no proofs at all, a missing one says nothing about this DID, so the answer is "" and not
  // "0".
  if (!proofs || proofs->empty()) return "";
  const bool delivered = std::any_of(proofs->begin(), proofs->end(),
                                     [&](const Attend& a) { return RegistryDID(a.DID) == me; });
  return delivered ? "1" : "0";
}

std::optional<Payee> PayeeOf(BlockChain& bc, std::string_view did) {
  if (Phone.load()) {
    std::optional<PayeeJSON> answer;
    if (!prAsk(bc, answer, Query("payee", did)) || !answer) return std::nullopt;
    return Payee{answer->Paid};
  }
  brova::Result<NodePtr> row = pkGet(bc, did);
  if (!row || *row == nullptr) return std::nullopt;
  return Payee{WalletOf(bc, did).paid};
}

// ---- Phone path ----

std::optional<std::string> fetchPR(BlockChain& bc, const PRQuery& query) {
  if (bc.remote == nullptr) return std::nullopt;
  return bc.remote->FetchPR(query);
}

std::optional<WalletBalance> walletOfRemote(BlockChain& bc, std::string_view did) {
  std::vector<int64_t> pair;
  if (!prAsk(bc, pair, Query("wallet", did)) || pair.size() != 2) return std::nullopt;
  // Checked before the cast, which would turn 4294967296 into a paid-through height of 0.
  if (pair[1] < 0 || pair[1] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return WalletBalance{pair[0], static_cast<uint32_t>(pair[1])};
}

}  // namespace blockchain
