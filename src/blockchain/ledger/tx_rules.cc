/*
 * Judges transactions against a working ledger and books those that pass, so each is checked
 * against what the earlier ones left. Admission and application share txCheckWork. TXAdmit also
 * refuses repeats through the keys in seen_ and projects each accepted transaction with effect;
 * payApplyList voids the failing transactions of a block and books the rest. A paycheck is
 * replayed from its runs and proofs in both, but only application credits it. TXCheckAfter runs
 * admission over a whole list, or on a phone asks a connector for the verdict.
 */
#include "blockchain/ledger/tx_rules.h"

#include <algorithm>
#include <utility>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/ledger/paycheck.h"
#include "blockchain/ledger/slash.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/names.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/store/block_store.h"
#include "brova/base/format.h"
#include "brova/log/log.h"

namespace blockchain {

namespace {

// The kinds of admission keys; a leading byte keeps the six kinds apart whatever follows.
enum SeenKind : char {
  kSeenTX = 'T',         // the transaction, in this block
  kSeenPrior = 'P',      // the transaction, in the unlanded payload
  kSeenPriorName = 'N',  // a name claimed in the unlanded payload
  kSeenPriorPay = 'Q',   // a payee paid in the unlanded payload
  kSeenPay = 'Y',        // a payee paid in this block
  kSeenName = 'M',       // a name transaction in this block
};

std::string Seen(SeenKind kind, std::string_view rest) {
  std::string key(1, static_cast<char>(kind));
  key.append(rest);
  return key;
}

brova::Result<ClaimWork> Replay(ledger& l, const TX& tx, const Payee& payee, uint32_t end,
                                ClaimBlocks* read) {
  const uint32_t from = claimFrom(l.bc, payee, end);
  return ReplayClaim(l.bc, tx.To, from, end, tx.Runs, tx.Att, read);
}

brova::Result<ClaimWork> PaycheckCheck(ledger& l, const TX& tx) {
  const uint32_t end = PayEnd(tx);
  if (end == 0 || end >= l.h) {
    return brova::Fail(brova::Errorf("pay through H_%d at H_%d", end, l.h));
  }
  std::optional<Payee> payee = l.payee(tx.To);
  if (!payee) return brova::Fail(brova::Errorf("%.8s not a payee", tx.To));
  if (payee->Paid >= end) {
    return brova::Fail(brova::Errorf("%.8s: paid through H_%d", tx.To, payee->Paid));
  }
  // The signature check takes the block hashes the replay read.
  ClaimBlocks read;
  brova::Result<ClaimWork> work = Replay(l, tx, *payee, end, &read);
  if (!work) return work;
  if (brova::Error err = CellSigCheck(l.bc, tx.To, tx.Runs, tx.OCSig, &read)) {
    return brova::Fail(err);
  }
  // A payee's own amount may be 0 as long as some connector earned a share; only a claim that pays
  // nobody is refused.
  if (work->Amt == 0 && work->OCs.empty()) {
    return brova::Fail(
        brova::Errorf("%.8s: nothing earned in H_%d..H_%d", tx.To, work->From, work->To));
  }
  if (work->Amt != tx.Balance) {
    return brova::Fail(brova::Errorf("%.8s: amount %d, its work H_%d..H_%d is %d", tx.To,
                                     tx.Balance, work->From, work->To, work->Amt));
  }
  return work;
}

std::string Sent(uint64_t amount) {
  return brova::Sprintf("%d.%08d", amount / kCoin, amount % kCoin);
}

// Credits an applied paycheck: the paid height, the payee's pay and each connector's share.
brova::Error ApplyPaycheck(ledger& l, const TX& tx) {
  const uint32_t end = PayEnd(tx);
  std::optional<Payee> payee = l.payee(tx.To);
  if (!payee) return brova::Errorf("%.8s not a payee", tx.To);  // its check found one
  // The work is replayed from the paid height read above, before that height moves to end. No
  // block hashes are collected, since the signature was already checked.
  brova::Result<ClaimWork> work = Replay(l, tx, *payee, end, nullptr);
  if (!work) return work.error();
  l.wallet(tx.To)->p = end;
  l.touch(tx.To);
  const int64_t balance = l.credit(tx.To, work->Amt);
  // Connector shares are credited on top of the payee's amount, not taken out of it.
  for (const auto& [oc, amount] : work->OCs) l.credit(oc, amount);
  brova::log::Lvlf5(
      "_PAY_ H:%d paid %.8s %s for H_%d..H_%d (cell %d, dd %d of %d proved), %d OCs, balance %s",
      l.h, tx.To, Sent(work->Amt), work->From, work->To, work->Center, work->DD / kCoin,
      work->DDH.size(), work->OCs.size(), CoinText(balance));
  return {};
}

}  // namespace

// The first filled field decides, in this order: a transaction with both Slash and Name is a
// slash. A paycheck is what remains when Slash, Name and From are all empty.
TXKind KindOf(const TX& tx) {
  if (!tx.Slash.empty()) return TXKind::kSlash;
  if (!tx.Name.empty()) return TXKind::kName;
  if (!tx.From.empty()) return TXKind::kTransfer;
  return TXKind::kPaycheck;
}

std::string_view KindLabel(TXKind kind) {
  switch (kind) {
    case TXKind::kSlash:
      return "slash";
    case TXKind::kName:
      return "name";
    case TXKind::kTransfer:
      return "pay";
    case TXKind::kPaycheck:
      return "paycheck";
  }
  return "paycheck";
}

// A proof reaches three heights past its own: runs ending at 120 and a proof at 119 give 122. With
// neither runs nor proofs the result is 0, which PaycheckCheck refuses.
uint32_t ClaimThrough(const std::vector<CellRun>& runs, const std::vector<Attend>& proofs) {
  uint32_t end = 0;
  for (const CellRun& run : runs) end = std::max(end, run.End);
  for (const Attend& proof : proofs) end = std::max(end, static_cast<uint32_t>(proof.H + 3u));
  return end;
}

uint32_t PayEnd(const TX& tx) { return ClaimThrough(tx.Runs, tx.Att); }

// Counts the runs alone, so it can lie below PayEnd: 120 against 122 in the example at
// ClaimThrough.
uint32_t ClaimEnd(const TX& tx) {
  uint32_t end = 0;
  for (const CellRun& run : tx.Runs) end = std::max(end, run.End);
  return end;
}

brova::Error errNoSuchName(std::string_view text) {
  return brova::Errorf("%.8s: no wallet and no such name (a name must be registered)", text);
}

std::string TXKey(const TX& tx) {
  const common::Hash h = BlockHash(tx);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// ---- Checks on a ledger ----

brova::Result<std::string> party(ledger& l, std::string_view text) {
  // A text that has a wallet stands for itself, even if it is also a name. One too long to be a
  // name is returned without proof of a wallet, so callers must look for the wallet themselves, as
  // transferCheck does.
  if (text.size() > kNameMaxBytes || l.wallet(text) != nullptr) return std::string(text);
  if (l.projNames) {
    auto it = l.projNames->find(std::string(text));
    // A projected entry overrides the chain, and an empty one means the name has no owner; there
    // is no falling back to the older record.
    if (it != l.projNames->end()) {
      if (it->second) return it->second->PK;
      return brova::Fail(errNoSuchName(text));
    }
  }
  // Ownership is read as of the height below the ledger's, 499 for a ledger at 500. At height 0
  // the subtraction would wrap round.
  if (l.h > 0) {
    if (std::optional<NameRec> r = NameOwnerAt(l.bc, text, l.h - 1)) return r->PK;
  }
  return brova::Fail(errNoSuchName(text));
}

brova::Error transferCheck(ledger& l, const TX& tx) {
  brova::Result<std::string> payer = party(l, tx.From);
  if (!payer) return brova::Errorf("payer %w", payer.error());
  brova::Result<std::string> payee = party(l, tx.To);
  if (!payee) return brova::Errorf("payee %w", payee.error());
  // Compared after names are resolved, so paying one's own name counts as a self payment.
  if (RegistryDID(*payer) == RegistryDID(*payee))
    return brova::Errorf("%.8s: a self payment", *payer);
  if (l.wallet(*payer) == nullptr) return brova::Errorf("%.8s: no wallet", *payer);
  if (l.wallet(*payee) == nullptr) {
    return brova::Errorf("%.8s → %.8s: no wallet to credit", *payer, *payee);
  }
  const int64_t spendable = l.spendable(*payer);
  // cmp_less compares true values whatever the signedness, so a negative spendable amount cannot
  // turn into a huge unsigned one. Sending exactly the spendable amount passes.
  if (std::cmp_less(spendable, tx.Balance)) {
    return brova::Errorf("%.8s: spendable %d, sends %d", *payer, spendable, tx.Balance);
  }
  return {};
}

// Success carries the replayed work for a paycheck and an empty optional for the other kinds. The
// apply flag matters to name transactions alone: nameFunds judges them at application, nameCheck
// at admission.
brova::Result<std::optional<ClaimWork>> txCheckWork(ledger& l, bool apply, const TX& tx) {
  brova::Error err;
  switch (KindOf(tx)) {
    case TXKind::kSlash:
      err = slashCheck(l, tx);
      break;
    case TXKind::kName:
      err = apply ? nameFunds(l, tx) : nameCheck(l, tx);
      break;
    case TXKind::kTransfer:
      err = transferCheck(l, tx);
      break;
    case TXKind::kPaycheck: {
      brova::Result<ClaimWork> work = PaycheckCheck(l, tx);
      if (!work) return brova::Fail(work.error());
      return std::optional<ClaimWork>(std::move(*work));
    }
  }
  if (err) return brova::Fail(err);
  return std::optional<ClaimWork>();
}

// Expects a transaction that has passed its check. A paycheck changes nothing here, so during
// admission its pay cannot fund a later transfer; payApplyList books it through ApplyPaycheck.
void effect(ledger& l, const TX& tx) {
  switch (KindOf(tx)) {
    case TXKind::kSlash:
      l.debit(tx.SlashOf, kSlashFine);
      l.credit(tx.To, kSlashFine);
      if (brova::Result<ClockBlock> cb = SlashCB(tx.Slash)) {
        if (brova::Result<common::Hash> alarm = BlockHash(*cb)) {
          // The mark makes slashTaken refuse the same alarm later on this ledger, while the
          // slashes entry records the alarm with its author.
          l.slashed[*alarm] = true;
          l.slashes.push_back(slashReg{*alarm, tx.SlashOf});
        }
      }
      return;
    case TXKind::kName:
      if (!tx.To.empty()) return;  // a give moves no money
      if (brova::Result<std::string> author = party(l, tx.From)) l.debit(*author, tx.Balance);
      return;
    case TXKind::kTransfer: {
      brova::Result<std::string> payer = party(l, tx.From);
      brova::Result<std::string> payee = party(l, tx.To);
      // Both parties are resolved before any coin moves, so there is never a debit without its
      // credit.
      if (!payer || !payee) return;
      l.debit(*payer, tx.Balance);
      l.credit(*payee, tx.Balance);
      return;
    }
    case TXKind::kPaycheck:
      return;
  }
}

brova::Error payApply(ledger& l, const Block& block) {
  return payApplyList(l, block, block.PayloadTXs(Requester(l.bc)));
}

brova::Error payApplyList(ledger& l, const Block& block, const std::vector<const TX*>& txs) {
  // A transaction takes effect once on a chain: again in the same block, or in a later block
  // than the one it landed in, it is voided like any other that fails at application.
  std::unordered_set<std::string> applied;
  for (const TX* tx : txs) {
    const TXKind kind = KindOf(*tx);
    brova::Result<std::optional<ClaimWork>> checked = std::optional<ClaimWork>();
    // The key is kept even when the transaction is then voided, so a second copy in the block is
    // refused as a repeat whatever became of the first.
    if (!applied.insert(TXKey(*tx)).second) {
      checked = brova::Fail(brova::Errorf("%.8s: one TX twice", TXSigner(*tx)));
    } else if (landedBelow(*tx, l.h)) {
      checked = brova::Fail(brova::Errorf("%.8s: already landed", TXSigner(*tx)));
    } else {
      checked = txCheckWork(l, true, *tx);
    }
    if (!checked) {
      brova::log::Lvlf5("_REJECT_ %s apply H:%d %.9s voided: %v", KindLabel(kind), l.h,
                        TXSigner(*tx), checked.error());
      continue;
    }
    switch (kind) {
      case TXKind::kSlash:
        effect(l, *tx);
        brova::log::Lvlf5(
            "_SLASH_ H:%d alarm of %.8s slashed: %.8d fine from %.8s to the submitter %.8s", l.h,
            tx->SlashOf, kSlashFine / kCoin, tx->SlashOf, tx->To);
        break;
      case TXKind::kName:
        nameApply(l, block, *tx);
        break;
      case TXKind::kTransfer: {
        effect(l, *tx);
        brova::Result<std::string> payer = party(l, tx->From);
        const int64_t balance = payer ? l.bal(*payer) : 0;
        brova::log::Lvlf5("_PAY_ H:%d sent %s %.8s → %.8s, balance %s", l.h, Sent(tx->Balance),
                          tx->From, tx->To, CoinText(balance));
        break;
      }
      case TXKind::kPaycheck:
        // The check has already passed, so a failure here ends the whole application with an error
        // instead of voiding one transaction.
        if (brova::Error err = ApplyPaycheck(l, *tx)) return err;
        break;
    }
  }
  return {};
}

// ---- Admission ----

TXAdmit::TXAdmit(BlockChain& bc, uint32_t h) : h_(h), l_(bc, h) {}

// The keys are recorded before the check and stay if it fails: an unlanded transaction blocks its
// repeat, its name or its payee even when it has no effect on the ledger.
void TXAdmit::Prior(const TX& tx) {
  const TXKind kind = KindOf(tx);
  seen_.insert(Seen(kSeenPrior, TXKey(tx)));
  if (kind == TXKind::kName) seen_.insert(Seen(kSeenPriorName, tx.Name));
  if (kind == TXKind::kPaycheck) seen_.insert(Seen(kSeenPriorPay, tx.To));
  if (txCheckWork(l_, false, tx)) effect(l_, tx);
}

brova::Error TXAdmit::Try(const TX& tx) {
  const TXKind kind = KindOf(tx);
  const std::string key = TXKey(tx);
  const std::string& requester = TXSigner(tx);
  if (seen_.contains(Seen(kSeenTX, key))) return brova::Errorf("%.8s: one TX twice", requester);
  if (seen_.contains(Seen(kSeenPrior, key))) {
    return brova::Errorf("%.8s: already in the unlanded payload", requester);
  }
  if (landedBelow(tx, h_)) return brova::Errorf("%.8s: already landed", requester);
  if (kind == TXKind::kName && seen_.contains(Seen(kSeenPriorName, tx.Name))) {
    return brova::Errorf("name %q: claimed in the unlanded payload", tx.Name);
  }
  if (kind == TXKind::kPaycheck) {
    if (seen_.contains(Seen(kSeenPriorPay, tx.To))) {
      return brova::Errorf("%.8s: a paycheck in the unlanded payload", tx.To);
    }
    if (seen_.contains(Seen(kSeenPay, tx.To))) {
      return brova::Errorf("%.8s: two paychecks in one block", tx.To);
    }
  }
  if (kind == TXKind::kName && seen_.contains(Seen(kSeenName, tx.Name))) {
    return brova::Errorf("name %q twice in one block", tx.Name);
  }
  brova::Result<std::optional<ClaimWork>> checked = txCheckWork(l_, false, tx);
  if (!checked) return checked.error();
  // Unlike in Prior, keys are recorded only after acceptance, so a refused name transaction does
  // not stop another one for the same name.
  seen_.insert(Seen(kSeenTX, key));
  if (kind == TXKind::kPaycheck) seen_.insert(Seen(kSeenPay, tx.To));
  if (kind == TXKind::kName) seen_.insert(Seen(kSeenName, tx.Name));
  effect(l_, tx);
  return {};
}

TXAdmit NewTXAdmit(BlockChain& bc, const std::vector<TX>& prior, uint32_t h) {
  // The sync comes before the ledger is made, and the prior transactions are projected in their
  // given order before a candidate is tried.
  walletSyncTip(bc);
  TXAdmit admit(bc, h);
  for (const TX& tx : prior) admit.Prior(tx);
  return admit;
}

brova::Error TXCheckAfter(BlockChain& bc, const std::vector<TX>& prior, const std::vector<TX>& txs,
                          uint32_t h) {
  if (Phone.load()) {
    PRQuery query;
    query.Op = "txcheck";
    query.H = h;
    query.TXs = txs;
    query.Prior = prior;
    // The verdict must be a string: a null answer is no answer, never a pass.
    std::optional<std::string> answer;
    // The text counts only if prAsk succeeds. An empty string is then a pass, and anything else is
    // the refusal.
    if (std::optional<std::string> text; prAsk(bc, text, query)) answer = std::move(text);
    if (!answer) return brova::Error::New("no connector answered the check");
    if (!answer->empty()) return brova::Error::New(*answer);
    return {};
  }
  TXAdmit admit = NewTXAdmit(bc, prior, h);
  // The first refusal ends the check, so a pass means the whole list fits together in this order.
  for (const TX& tx : txs) {
    if (brova::Error err = admit.Try(tx)) return err;
  }
  return {};
}

brova::Error TXCheck(BlockChain& bc, const std::vector<TX>& txs, uint32_t h) {
  return TXCheckAfter(bc, {}, txs, h);
}

}  // namespace blockchain
