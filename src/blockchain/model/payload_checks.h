// The checks every payload, header and clock block passes before anything else reads it,
// and the canonical order of a payload's sections.
//
// A payload carries three sections (rows, transactions, name transactions) that every node
// reads and applies in the same order. Items re-carried from a removed block keep the order
// of the block they first landed in, so order is enforced per replay group: one group per
// source block hash named by a label, plus the group of fresh (unlabelled) items.
#pragma once

#include <string>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"

namespace blockchain {

// Order and uniqueness of the three sections; the first rule that fails. An absent payload
// passes.
brova::Error Sections(const Payload* p, const RequesterFn& requester);

// The replay labels against the history map; the first rule that fails. An absent payload
// passes.
brova::Error ReplayCheck(const Payload* p);

// The header against the payload it commits to: "header differs from its payload" or, for a
// block without payload, "passive header with payload fields".
brova::Error HeaderFits(const Block& b);

// True when the clock block carries the block it announces.
bool BodyOK(const ClockBlock& cb);

// True for a present payload without rows, transactions, name transactions and committer.
bool Empty(const Payload* p);

// The transactions and name transactions in the order the ledger applies them. The pointers
// point into the payload.
std::vector<const TX*> AllTXs(const Payload* p, const RequesterFn& requester);

// A one-line dump of a payload for the organizers' logs; "nil" for none.
std::string OrgLine(const Payload* p, const RequesterFn& requester);

}  // namespace blockchain
