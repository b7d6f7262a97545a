/*
 * Decides record by record which parts of a payload may be written at a height, judging each
 * against the effects of those accepted before it. PoppedFilter goes through rows, then
 * transactions, then names on one projected ledger, so a DID registered by a row can be used by
 * the later records. filterTX refuses repeats and runs the ledger check, and projEffect books what
 * passed, so two payments cannot spend the same funds. Order therefore matters: the same records
 * in another order can get other verdicts.
 */
#include "blockchain/ledger/popped_filter.h"

#include <utility>

#include "blockchain/ledger/slash.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "brova/base/format.h"

namespace blockchain {

namespace {

// Whether the registry holds a row for the DID now; a failed read knows no row.
bool InRegistry(BlockChain& bc, const std::string& did) {
  brova::Result<NodePtr> row = GetPKById(bc, did);
  return row && *row != nullptr;
}

// The DID a party text stands for on the filter's ledger, or the text itself when it stands
// for none: the projection must book on the account the check resolved, not on a name.
std::string Resolved(ledger& l, const std::string& text) {
  brova::Result<std::string> did = party(l, text);
  return did ? *did : text;
}

FilterVerdict Refuse(std::string why) { return {false, std::move(why)}; }

}  // namespace

PoppedVerdicts PoppedFilter(BlockChain& bc, uint32_t h, const std::vector<Node>& rows,
                            const std::vector<Attr>& attrs, const std::vector<TX>& txs,
                            const std::vector<TX>& names) {
  PoppedVerdicts out;
  out.rows.assign(rows.size(), false);
  out.attrs.assign(attrs.size(), false);
  out.txs.assign(txs.size(), false);
  out.names.assign(names.size(), false);
  // Height 0 leaves the flags at the false they were filled with. Going on would also make the h -
  // 1 given to new wallets wrap.
  if (h == 0) {
    const std::string why = "no write height";
    out.rowWhy.assign(rows.size(), why);
    out.txWhy.assign(txs.size(), why);
    out.nameWhy.assign(names.size(), why);
    return out;
  }
  out.rowWhy.assign(rows.size(), "");
  out.txWhy.assign(txs.size(), "");
  out.nameWhy.assign(names.size(), "");

  ledger l(bc, h);
  // Both projections must exist before the loops: the row loop dereferences proj, and projEffect
  // books no name while projNames is empty.
  l.proj.emplace();
  l.projNames.emplace();

  for (size_t i = 0; i < rows.size(); ++i) {
    // attrs may be shorter than rows. A row without one is judged as Attr{0}, and only positions
    // present in both lists get an attribute verdict.
    const bool has_attr = i < attrs.size();
    const Attr attr = has_attr ? attrs[i] : Attr{0};
    const std::string& id = rows[i].ID;
    bool ok = id.empty();
    if (!ok) {
      const std::string did = RegistryDID(id);
      const bool known = l.proj->contains(did) || InRegistry(l.bc, did);
      // A new DID needs a REGISTRATION row first; later rows of it then pass as known through the
      // projection. If an update comes before that registration, the update is refused and the
      // registration still passes.
      ok = known || attr == Attr::REGISTRATION;
      // A new DID gets an empty wallet, paid through the height before, for the later records.
      if (ok && !known) (*l.proj)[did] = acct{.base = 0, .paid = h - 1};
      if (!ok) {
        out.rowWhy[i] = brova::Sprintf("%.8s: %s, but not in the PKDB (an update mints no row)",
                                       id, AttrString(attr));
      }
    }
    out.rows[i] = ok;
    if (has_attr) out.attrs[i] = ok;
  }

  // One set of seen records serves both lists, so a transaction already met among txs is refused
  // when it turns up again among names.
  PoppedSeen seen;
  for (size_t i = 0; i < txs.size(); ++i) {
    FilterVerdict v = filterTX(l, seen, txs[i]);
    out.txs[i] = v.ok;
    out.txWhy[i] = std::move(v.why);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    FilterVerdict v = filterTX(l, seen, names[i]);
    out.names[i] = v.ok;
    out.nameWhy[i] = std::move(v.why);
  }
  return out;
}

FilterVerdict filterTX(ledger& l, PoppedSeen& seen, const TX& tx) {
  // Keys are noted before the ledger check, so a record refused there still occupies its key, name
  // or recipient for the rest of the payload.
  if (!seen.hashes.insert(TXKey(tx)).second) return Refuse("this TX is already in the payload");
  if (!tx.Name.empty()) {
    if (!seen.names.insert(tx.Name).second) {
      return Refuse(brova::Sprintf("name %q twice in one block", tx.Name));
    }
  } else if (tx.From.empty() && tx.Slash.empty()) {
    if (!seen.recipients.insert(tx.To).second) {
      return Refuse(brova::Sprintf("two paychecks of %.8s in one block", tx.To));
    }
  }
  brova::Result<std::optional<ClaimWork>> checked = txCheckWork(l, false, tx);
  if (!checked) return Refuse(checked.error().Message());
  // Effects are booked after the check has passed; a refused record leaves no trace on the
  // balances that later ones are judged by.
  projEffect(l, *checked, tx);
  return {true, ""};
}

void projEffect(ledger& l, const std::optional<ClaimWork>& work, const TX& tx) {
  switch (KindOf(tx)) {
    case TXKind::kSlash: {
      l.debit(tx.SlashOf, kSlashFine);
      l.credit(tx.To, kSlashFine);
      brova::Result<ClockBlock> cb = SlashCB(tx.Slash);
      if (!cb) return;
      brova::Result<common::Hash> alarm = BlockHash(*cb);
      if (!alarm) return;
      l.slashed[*alarm] = true;
      l.slashes.push_back(slashReg{*alarm, tx.SlashOf});
      return;
    }
    case TXKind::kName: {
      if (!l.projNames) return;
      if (!tx.To.empty()) {
        (*l.projNames)[tx.Name] = NameRec{.PK = Resolved(l, tx.To), .H = l.h};
        return;
      }
      const std::string author = Resolved(l, tx.From);
      l.debit(author, tx.Balance);
      (*l.projNames)[tx.Name] = NameRec{.PK = author, .H = l.h};
      return;
    }
    case TXKind::kTransfer: {
      // Both parties are resolved before either account changes, and the same amount leaves one
      // and enters the other, so the projected total stays as it was.
      const std::string payer = Resolved(l, tx.From);
      const std::string payee = Resolved(l, tx.To);
      l.debit(payer, tx.Balance);
      l.credit(payee, tx.Balance);
      return;
    }
    case TXKind::kPaycheck: {
      // Without replayed work there is no amount to book, so the paycheck changes nothing.
      if (!work) return;
      if (acct* a = l.wallet(tx.To)) {
        a->p = work->To;
        l.touch(tx.To);
      }
      // Amt already contains the attendance part that ReplayClaim also reports as DD; crediting DD
      // separately would pay it twice.
      l.credit(tx.To, work->Amt);
      for (const auto& [oc, amount] : work->OCs) l.credit(oc, amount);
      return;
    }
  }
}

}  // namespace blockchain
