// Small operations of the node service that several features use: the nonce maker, a random
// pick, the data directory, the process's CPU time, the worker-queue membership test, lookups
// in lists of blocks and clock blocks, and the one-line summary of a committed payload.
//
// Thread safety: none of these keeps state; all may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "common/hash.h"

namespace service {

using BlockList = std::vector<std::shared_ptr<blockchain::Block>>;
using ClockBlockList = std::vector<std::shared_ptr<blockchain::ClockBlock>>;

// 16 bytes of the secure random source as 32 lower-case hex characters.
std::string newNonce();

// k entries drawn at random (a partial shuffle of a copy, secure source); the whole list, in
// order, when k <= 0 or k >= its length.
std::vector<std::string> pickK(const std::vector<std::string>& list, int k);

// ZORVANE_DATA_PATH (as the process-wide environment table holds it) when set and not empty,
// else the folder of the program file, else the working directory.
std::string nodeDataDir();

// The CPU time of the whole process so far (user and kernel), in nanoseconds; 0 when it
// cannot be read.
int64_t cpuUsed();

// True when selfID stands anywhere in any row of the worker queue.
bool actsAsWQM(const std::vector<std::vector<blockchain::WorkerPair>>& queue,
               std::string_view selfID);

// True when b is present and a block of the list (absent entries skipped) has its header hash.
bool MB_In(const BlockList& blocks, const blockchain::Block* b);
// The blocks of the list at height h, in list order.
BlockList Get_MBs_Height(const BlockList& blocks, uint32_t h);
// The first block of the list whose header hash is `hash`; nullptr when none.
std::shared_ptr<blockchain::Block> Get_MBs_Hash(const BlockList& blocks, const common::Hash& hash);
// True when cb is present and a clock block of the list has its clock-block hash.
bool CB_In(const ClockBlockList& list, const blockchain::ClockBlock* cb);
// The first clock block of the list whose clock-block hash is `hash`; nullptr when none.
std::shared_ptr<blockchain::ClockBlock> Get_CBs_Hash(const ClockBlockList& list,
                                                     const common::Hash& hash);
// The clock blocks of the list (absent entries skipped) whose header names blockHash, in list
// order.
ClockBlockList cbsOf(const ClockBlockList& list, const common::Hash& blockHash);

// "-" for no payload; else "%x committer %s | regs %d [%s] | updates %d [%s] | txs %d [%s] |
// names %d [%s]", replayed items marked "R".
std::string cpoolContent(const blockchain::Payload* p);

// How far above the tip a block, a verdict or a memo entry is still kept.
inline constexpr uint32_t kRivalReach = 64;

// True when h lies more than kRivalReach heights above tip.
constexpr bool farAbove(uint32_t h, uint32_t tip) { return h > tip && h - tip > kRivalReach; }

}  // namespace service
