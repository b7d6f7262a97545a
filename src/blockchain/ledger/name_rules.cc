/*
 * Judges a name transaction on the ledger of its height, books its fee there, and moves ownership
 * in the registry when its block is applied. nameCheck resolves the parties and the current holder
 * through the ledger and ends in nameFunds, which can also be called alone. nameApply debits a
 * registration and logs how the fee splits, but credits no one. namesApply takes the whole block
 * and works on the history and the registry instead of the ledger.
 */
#include "blockchain/ledger/name_rules.h"

#include <optional>
#include <utility>

#include "blockchain/handle/named_call.h"
#include "blockchain/ledger/name_history.h"
#include "blockchain/ledger/tx_rules.h"
#include "blockchain/registry/name_index.h"
#include "blockchain/registry/registry.h"
#include "blockchain/registry/registry_did.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/log/log.h"

namespace blockchain {

uint64_t NamePrice(uint32_t /*h*/) { return kNameFee; }

std::vector<std::string> NamesOf(BlockChain& bc, std::string_view pk) {
  if (!NoDB.load()) return namesOfLocal(pk);
  std::vector<std::string> names;
  if (brova::Error err = callInto(bc, "NamesOf", std::string(pk), &names)) {
    brova::log::Lvlf5("_OC_ NamesOf: %v", err);
    return {};
  }
  return names;
}

std::vector<std::string> namesOfLocal(std::string_view pk) {
  // A failed read and a DID without a row both give an empty list, so a caller cannot tell them
  // from a DID that holds no names.
  brova::Result<NodePtr> row = pkAsOfLocal(pk, kLatestHeight);
  if (!row || *row == nullptr) return {};
  return NamesOfRow(row->get());
}

brova::Error nameCheck(ledger& l, const TX& tx) {
  if (tx.From.empty()) return brova::Errorf("name %q: no author", tx.Name);
  brova::Result<std::string> author = party(l, tx.From);
  if (!author) return brova::Errorf("name %q: author %w", tx.Name, author.error());
  const std::optional<NameRec> r = l.nameOf(tx.Name);
  if (!tx.To.empty()) {
    brova::Result<std::string> recipient = party(l, tx.To);
    if (!recipient) return brova::Errorf("name %q: recipient %w", tx.Name, recipient.error());
    if (l.wallet(*recipient) == nullptr) {
      return brova::Errorf("name %q: recipient %.8s has no row", tx.Name, *recipient);
    }
    // The missing record is tested first because r->PK is read right after it. Holder and author
    // are compared in canonical form, so two spellings of one DID still match.
    if (!r || RegistryDID(r->PK) != RegistryDID(*author) || tx.Balance != 0) {
      return brova::Errorf("name %q: not %.8s's to give", tx.Name, *author);
    }
  } else {
    if (r) return brova::Errorf("name %q: registered", tx.Name);
    const uint64_t fee = NamePrice(l.h);
    if (tx.Balance != fee) {
      return brova::Errorf("name %q: pays %d, the fee is %d", tx.Name, tx.Balance, fee);
    }
  }
  return nameFunds(l, tx);
}

brova::Error nameFunds(ledger& l, const TX& tx) {
  brova::Result<std::string> author = party(l, tx.From);
  if (!author) return author.error();
  if (l.wallet(*author) == nullptr) return brova::Errorf("%.8s: no wallet", *author);
  const int64_t spendable = l.spendable(*author);
  // std::cmp_less compares by value across signed and unsigned. With a plain < a spendable of -5
  // would convert to a huge unsigned number and pass as enough for any fee.
  if (std::cmp_less(spendable, tx.Balance)) {
    return brova::Errorf("%.8s: spendable %d, pays %d", *author, spendable, tx.Balance);
  }
  return {};
}

void nameApply(ledger& l, const Block& block, const TX& tx) {
  (void)block;
  const uint32_t h = l.h;
  if (!tx.To.empty()) {
    brova::log::Lvlf5("_NAME_ H:%d %q given %.8s → %.8s", h, tx.Name, tx.From, tx.To);
    return;
  }
  if (brova::Result<std::string> author = party(l, tx.From)) l.debit(*author, tx.Balance);
  // The row that attended the height before collects the fee, one share per member.
  const uint32_t before = h - 1;
  brova::Result<DIDList> row = OrganizerRow(l.bc, before);
  const uint64_t n = row ? row->size() : 0;
  // Rounded down: 10000000000 units among 7 members is 1428571428 each, with 4 left over. The
  // value is used for the log line; NameFeeShare derives the paid share from the chain in the same
  // way.
  const uint64_t each = n == 0 ? 0 : tx.Balance / n;
  brova::log::Lvlf5(
      "_NAMEFEE_ H:%d %q fee %d pooled for H_%d: %d rostered, %d each, claimed with attendance", h,
      tx.Name, tx.Balance, h, n, each);
  brova::log::Lvlf5("_NAME_ H:%d %q registered by %.8s for %d.%08d", h, tx.Name, tx.From,
                    tx.Balance / kCoin, tx.Balance % kCoin);
}

void namesApply(BlockChain& bc, const Block& block) {
  (void)bc;
  if (NoDB.load() || block.Payload == nullptr) return;
  const uint32_t h = block.Head().Height;
  const uint32_t before = h - 1;  // the height the parties resolve at (wraps at genesis)

  struct Parties {
    const TX* tx;
    std::string from;
    std::string to;
  };
  std::vector<Parties> moves;
  for (const TX& tx : block.Payload->Names) {
    if (tx.Name.empty()) continue;
    // The texts as written are the fallback: from and to change only when PartyAt resolves them.
    // The stored pointer refers into the block's payload, so the block must outlive moves.
    Parties p{&tx, tx.From, tx.To};
    if (brova::Result<std::string> from = PartyAt(bc, tx.From, before)) p.from = std::move(*from);
    if (!tx.To.empty()) {
      if (brova::Result<std::string> to = PartyAt(bc, tx.To, before)) p.to = std::move(*to);
    }
    moves.push_back(std::move(p));
  }

  for (const Parties& p : moves) {
    const std::optional<NameRec> prev = NameOwnerAt(bc, p.tx->Name, h);
    if (brova::Error err = nameHistPut(p.tx->Name, h, prev)) {
      brova::log::Lvlf5("_NAME_ H:%d %q: history: %v", h, p.tx->Name, err);
    }
  }

  const auto record = [&](const std::string& holder, const std::string& name, bool added) {
    if (brova::Error err = pkNames(bc, holder, name, h, added)) {
      brova::log::Lvlf5("_NAME_ H:%d %q: names column of %.8s: %v", h, name, holder, err);
    }
  };
  for (const Parties& p : moves) {
    // A give takes the name from the giver before adding it to the recipient. If both are the same
    // DID the last record is the addition; the reverse order would end on the removal.
    if (!p.tx->To.empty()) {
      record(p.from, p.tx->Name, false);
      record(p.to, p.tx->Name, true);
    } else {
      record(p.from, p.tx->Name, true);
    }
  }
}

}  // namespace blockchain
