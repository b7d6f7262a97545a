// The history of names: for every block that registered or gave a name, the owner record the
// name had before that block. The name index knows only the current owner; transactions are
// judged against the chain as it stood before their block, and an undone block must leave
// its names as they were.
//
// Two buckets of the chain file ch.db, made on first write:
//   "namehist"    name 0x00 BE32(h) -> JSON of the NameRec before h, or "" for no owner
//   "namehistat"  BE32(h) name      -> ""   (the names touched at h, found without a scan)
//
// Thread safety: the writers (nameHistPut, nameHistDel) run under the chain's writeMu, each
// one write transaction of ch.db; the readers may be called from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/name_index.h"
#include "brova/base/error.h"

namespace blockchain {

// Writes the entry of a name at h with the record it had before (none for a first
// registration), in one transaction.
brova::Error nameHistPut(std::string_view name, uint32_t h, const std::optional<NameRec>& prev);

// Removes every entry written at h, in one transaction.
brova::Error nameHistDel(uint32_t h);

// The record in force before height `before`: with before = h, a name registered or given at
// h - 1 already counts. None when the history cannot reach back that far. A DB-less node
// keeps no history and answers the current record.
std::optional<NameRec> NameOwnerAt(BlockChain& bc, std::string_view name, uint32_t before);

// The DID a party text stands for before a height: the text itself when it is longer than
// 128 bytes or the registry has a row of it, else the owner of that name.
brova::Result<std::string> PartyAt(BlockChain& bc, std::string_view text, uint32_t before);

// The requesting party of a transaction (From, or To when From is empty) resolved with
// PartyAt; the text as written when it does not resolve.
std::string RequesterAt(BlockChain& bc, uint32_t before, const TX& tx);

// RequesterAt bound to the handle: the requester by which the model orders a payload's
// transactions (AllTXs, Sections, OrgLine, Block::PayloadTXs). The handle must outlive it.
RequesterFn Requester(BlockChain& bc);

}  // namespace blockchain
