// Every compiled-in period, phase length, window and time-out of the node service, in one
// immutable table. Code reads a value with timing::Of(timing::kTime2); nothing else in the
// service spells out a duration of the network.
//
// The test network's programs (blockchain/model/network_data.h) run ten times faster: each entry is divided by 10
// unless it is marked kFixed (a lock time-out of a local file, for example, is about the
// disk, not about the rounds). Heights, counts, byte limits and the seconds/nanoseconds split
// of block stamps are not periods and never live here.
//
// Adding an entry: add its Id in its group (before kCount) and its row at the same position
// in kTable; the static_assert below refuses a table whose rows and ids disagree.
//
// Thread safety: constant data, read from any task.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "blockchain/model/network_data.h"
#include "brova/base/kinds.h"

namespace service::timing {

// What every scaled period is divided by: 1, or 10 in the test network's programs.
inline int64_t Divisor() { return blockchain::PeriodDivisor(); }

enum class Scale : uint8_t { kScaled, kFixed };

enum Id : size_t {
  // Round phases.
  kTime1,
  kTime2,
  kTime3,
  kLeap,
  kTime4,
  kTime4Least,
  kTime5,
  kSignedLapClose,
  kOrganizedLapOpen,
  kGossipGap,
  kT5LogWindow,
  // Time_5 nudge and the minute grid of heights.
  kHeightSpacing,
  kNudgeLimit,
  kNudgeGapMin,
  kNudgeGapMax,
  // Round watchdog.
  kWatchdogTick,
  kRoundStall,
  // Local state database.
  kLocalDBLock,
  // Spread schedule of the sending routine.
  kRoutineSpread,
  // Network clock.
  kPassiveLead,
  kActiveLead,
  kMedianWindow,
  kWallLead,
  kGridOrigin,
  kGridH3,
  kNetClockBound,
  // Tasks the service starts.
  kStuckCleanPeriod,
  kNetTopReset,
  kReleasePeriod,
  kTestPayMean,
  kTestPayMin,
  kColSessionPeriod,
  kRegionalListPeriod,
  kRegionalNudgeGap,
  kRegionalFetchLimit,
  kQRCardPeriod,
  // The UDP transport: about sockets and datagrams, not rounds, so none of them scales.
  kUDPSendDeadline,
  kUDPDropReport,
  kChunkPause,
  kChunkExpiry,
  kChunkSweep,
  // Latency samples of the round summary: stamps outside this window are counted, not kept.
  kLatSampleEarly,
  kLatSampleLate,
  // Column and seed sessions.
  kColDial,
  kColPing,
  kColRead,
  kSeedStale,
  kSeedQuiet,
  // Seed lists: about the disk and one HTTP fetch, not rounds, so none of them scales.
  kSeedAppendPeriod,
  kSeedFetchLimit,
  // Isolation and the heard record.
  kIsolation,
  kHeardSave,
  // TCP sessions.
  kSessionIdle,
  kSessionSend,
  // Clock-block intake.
  kLaterLifeAge,
  // Later lives.
  kLaterLifeGap,
  kLifeAskWindow,
  // Block sync.
  kStuckHold,
  kSyncDial,
  kSyncRead,
  kSyncProgress,
  kSyncBackoff,
  kSyncBackoffKeep,
  // Signer syncs after a refused block.
  kSignerBusyPoll,
  kSignerBusyWait,
  // The cloud relay and its clients.
  kCloudLine,
  kCloudKeepAlive,
  kCloudKeepWrite,
  kCloudIdle,
  kCloudGrace,
  kCloudClientLine,
  kCloudWaitLine,
  // TURN credentials: seconds that other programs read (browsers, relays), so none scales.
  kTurnCredLife,
  kTurnExpiryWindow,
  kTurnNonceWindow,
  // The TURN relay: lifetimes that clients read are fixed; its sweep scales.
  kTurnAllocLife,
  kTurnAllocMax,
  kTurnPermLife,
  kTurnChanLife,
  kTurnSweep,
  // Column queries.
  kOCDial,
  kColqAnswer,
  kColqMute,
  // Remote calls.
  kCallPerOCPause,
  kCallPerOCDeadline,
  // Column upkeep: rotation, probes of the observed address, reachability.
  kRotationGapBase,
  kRotationGapSpread,
  kWhoamiWait,
  kReachQuiet,
  // The duplicate-run guard: a connector's wait for the older process's proof of life.
  kAliveWait,

  kCount
};

struct Entry {
  Id id;
  std::string_view name;
  brova::Duration mainnet;  // the default network's value
  Scale scale;
  std::string_view use;

  // The value of this program's network.
  brova::Duration value() const {
    return scale == Scale::kFixed ? mainnet : mainnet / Divisor();
  }
};

namespace detail {
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr Scale S = Scale::kScaled;
constexpr Scale F = Scale::kFixed;
}  // namespace detail

inline constexpr std::array<Entry, kCount> kTable = {{
    {kTime1, "Time1", detail::milliseconds(0), detail::S, "Time_1: the round reset"},
    {kTime2, "Time2", detail::seconds(20), detail::S, "Time_2: the worker-queue roles send"},
    {kTime3, "Time3", detail::seconds(2), detail::S, "Time_3: the own block is composed"},
    {kLeap, "Leap", detail::seconds(10), detail::S, "the leap: waiting for a clock block"},
    {kTime4, "Time4", detail::seconds(30), detail::S, "Time_4 after the leap ran out"},
    {kTime4Least, "Time4Least", detail::seconds(1), detail::S,
     "the shortest Time_4 after the jump on a first clock block"},
    {kTime5, "Time5", detail::seconds(8), detail::S,
     "Time_5 before its nudge; also the lateness base of the Time_5 line"},
    {kSignedLapClose, "SignedLapClose", detail::seconds(20), detail::S,
     "from Time_2 to the close of the SIGNED lap contest"},
    {kOrganizedLapOpen, "OrganizedLapOpen", detail::seconds(32), detail::S,
     "from Time_2, the span in which adopted ORGANIZED payloads are gossiped on"},
    {kGossipGap, "GossipGap", detail::milliseconds(1000), detail::S,
     "the least gap between two paced sends of one message kind to one node at one height"},
    {kT5LogWindow, "T5LogWindow", detail::seconds(30), detail::S,
     "the Time_5 line counts a round whose Time_4 ended at most this long ago"},
    {kHeightSpacing, "HeightSpacing", detail::seconds(60), detail::S,
     "one height per this period: the minute grid of block stamps"},
    {kNudgeLimit, "NudgeLimit", detail::milliseconds(200), detail::S,
     "the most Time_5 is nudged either way"},
    {kNudgeGapMin, "NudgeGapMin", detail::seconds(59), detail::S,
     "the shortest gap between blocks of a quiet chain"},
    {kNudgeGapMax, "NudgeGapMax", detail::seconds(61), detail::S,
     "the longest gap between blocks of a quiet chain"},
    {kWatchdogTick, "WatchdogTick", detail::seconds(10), detail::S,
     "how often the round watchdog looks"},
    {kRoundStall, "RoundStall", detail::seconds(120), detail::S,
     "no phase for this long restarts the round"},
    {kLocalDBLock, "LocalDBLock", detail::seconds(5), detail::F,
     "the wait for another process's lock on local.db"},
    {kRoutineSpread, "RoutineSpread", detail::seconds(52), detail::S,
     "the sending routine runs at a node's own offset below this"},
    {kPassiveLead, "PassiveLead", detail::seconds(8), detail::S,
     "a passive clock block's stamp to its network time"},
    {kActiveLead, "ActiveLead", detail::seconds(38), detail::S,
     "an active clock block's stamp to its network time"},
    {kMedianWindow, "MedianWindow", detail::seconds(30), detail::S,
     "network-clock readings kept around their median"},
    {kWallLead, "WallLead", detail::seconds(1), detail::S,
     "a wall clock ahead of the monotonic one by more than this is taken (the machine slept)"},
    {kGridOrigin, "GridOrigin", detail::seconds(62), detail::S,
     "block 1's stamp less this is the grid's height 0"},
    {kGridH3, "GridH3", detail::seconds(52), detail::S, "the grid line's offset of block 3"},
    {kNetClockBound, "NetClockBound", detail::seconds(600), detail::S,
     "block stamps must lie this close to the network clock"},
    {kStuckCleanPeriod, "StuckCleanPeriod", detail::seconds(20), detail::S,
     "the stuck-chain cleaner"},
    {kNetTopReset, "NetTopReset", detail::seconds(120), detail::S,
     "the network's announced height is forgotten this often (the stuck cleaner)"},
    {kReleasePeriod, "ReleasePeriod", detail::seconds(600), detail::S, "the release task"},
    {kTestPayMean, "TestPayMean", detail::seconds(20), detail::S,
     "the mean wait between test payments"},
    {kTestPayMin, "TestPayMin", detail::milliseconds(200), detail::S,
     "the shortest wait between test payments"},
    {kColSessionPeriod, "ColSessionPeriod", detail::seconds(30), detail::S,
     "the column-session task"},
    {kRegionalListPeriod, "RegionalListPeriod", detail::hours(1), detail::S,
     "the regional-list task"},
    {kRegionalNudgeGap, "RegionalNudgeGap", detail::seconds(300), detail::S,
     "a card's early fetch waits this long after the last fetch began"},
    {kRegionalFetchLimit, "RegionalFetchLimit", detail::seconds(180), detail::F,
     "one HTTPS request of the regional list"},
    {kQRCardPeriod, "QRCardPeriod", detail::seconds(60), detail::S, "the QR-card task"},
    {kUDPSendDeadline, "UDPSendDeadline", detail::seconds(5), detail::F,
     "the write deadline of one UDP send"},
    {kUDPDropReport, "UDPDropReport", detail::seconds(60), detail::F,
     "the report of datagrams dropped at the full queue (its line says \"last minute\")"},
    {kChunkPause, "ChunkPause", detail::milliseconds(1), detail::F,
     "the pause after every 32nd chunk of a large message"},
    {kChunkExpiry, "ChunkExpiry", detail::seconds(10), detail::F,
     "an incomplete chunked message older than this is forgotten"},
    {kChunkSweep, "ChunkSweep", detail::seconds(10), detail::F,
     "how often incomplete chunked messages are swept"},
    {kLatSampleEarly, "LatSampleEarly", detail::seconds(5), detail::F,
     "a clock block stamped this far in the future still gives a latency sample"},
    {kLatSampleLate, "LatSampleLate", detail::seconds(30), detail::F,
     "a clock block stamped this long ago still gives a latency sample"},
    {kColDial, "ColDial", detail::seconds(5), detail::F,
     "the dial of a column session or of a seed (connect and handshake)"},
    {kColPing, "ColPing", detail::seconds(10), detail::F, "the send deadline of a ping"},
    {kColRead, "ColRead", detail::hours(24), detail::F,
     "the read deadline of each frame on a client's column or seed session"},
    {kSeedStale, "SeedStale", detail::seconds(90), detail::S,
     "a seed session without a clock block for longer than this is released"},
    {kSeedQuiet, "SeedQuiet", detail::seconds(600), detail::S,
     "a seed found silent, unreachable or to be this node is avoided this long"},
    {kSeedAppendPeriod, "SeedAppendPeriod", detail::seconds(60), detail::F,
     "the chain- and connector-derived seed appends run at most once in this period"},
    {kSeedFetchLimit, "SeedFetchLimit", detail::seconds(15), detail::F,
     "the whole HTTP fetch of another node's seed list"},
    {kIsolation, "Isolation", detail::seconds(6000), detail::S,
     "no full server's clock block heard for this long holds the election"},
    {kHeardSave, "HeardSave", detail::seconds(60), detail::F,
     "the heard file is rewritten at most this often (disk writes, not rounds)"},
    {kSessionIdle, "SessionIdle", detail::seconds(60), detail::S,
     "a server-side session this long without a frame ends (clients ping every "
     "ColSessionPeriod)"},
    {kSessionSend, "SessionSend", detail::seconds(10), detail::F,
     "the write deadline of one session message"},
    {kLaterLifeAge, "LaterLifeAge", detail::seconds(40), detail::S,
     "a clock block at or below the tip this fresh goes to the later-life check"},
    {kLaterLifeGap, "LaterLifeGap", detail::seconds(3600), detail::S,
     "a chain that started this much after ours (counted back from a block) is a later life"},
    {kLifeAskWindow, "LifeAskWindow", detail::seconds(3600), detail::S,
     "a node is asked for its later life at most once this often"},
    {kStuckHold, "StuckHold", detail::seconds(60), detail::S,
     "syncs to a height three peers offered in vain are held back this long after the last "
     "refusal"},
    {kSyncDial, "SyncDial", detail::seconds(10), detail::F,
     "the dial of a sync server (connect and handshake)"},
    {kSyncRead, "SyncRead", detail::seconds(60), detail::S,
     "a sync run waits this long for each frame; three in a row without one end it"},
    {kSyncProgress, "SyncProgress", detail::seconds(30), detail::S,
     "a running sync logs its progress this often"},
    {kSyncBackoff, "SyncBackoff", detail::seconds(60), detail::S,
     "a fruitless or failed guarded sync toward a node and height is not repeated this soon"},
    {kSyncBackoffKeep, "SyncBackoffKeep", detail::seconds(600), detail::S,
     "back-off entries older than this are dropped after a failed transfer"},
    {kSignerBusyPoll, "SignerBusyPoll", detail::milliseconds(200), detail::S,
     "a signer sync looks again this often whether another guarded sync still runs"},
    {kSignerBusyWait, "SignerBusyWait", detail::seconds(60), detail::S,
     "a signer sync waits at most this long for another guarded sync to end"},
    {kCloudLine, "CloudLine", detail::seconds(10), detail::S,
     "the relay reads a connection's first line, and writes \"GO\" to a waiter, within this"},
    {kCloudKeepAlive, "CloudKeepAlive", detail::seconds(50), detail::S,
     "a listed waiter gets a keep-alive line this often"},
    {kCloudKeepWrite, "CloudKeepWrite", detail::seconds(15), detail::S,
     "the write deadline of a waiter's keep-alive line"},
    {kCloudIdle, "CloudIdle", detail::seconds(600), detail::S,
     "a spliced direction without a byte for this long ends"},
    {kCloudGrace, "CloudGrace", detail::seconds(30), detail::S,
     "once one direction of a splice ended, the other gets this long before both close"},
    {kCloudClientLine, "CloudClientLine", detail::seconds(15), detail::S,
     "a relay client's WAIT or CALL line and the relay's answer"},
    {kCloudWaitLine, "CloudWaitLine", detail::seconds(180), detail::S,
     "a waiting client reads each line from its relay within this"},
    {kTurnCredLife, "TurnCredLife", detail::seconds(3600), detail::F,
     "a relay credential handed out is good this long"},
    {kTurnExpiryWindow, "TurnExpiryWindow", detail::seconds(7200), detail::F,
     "a relay accepts credentials expiring at most this far ahead"},
    {kTurnNonceWindow, "TurnNonceWindow", detail::seconds(600), detail::F,
     "a relay's nonce changes with each window this long"},
    {kTurnAllocLife, "TurnAllocLife", detail::seconds(600), detail::F,
     "a relay allocation lives this long when its request names no lifetime"},
    {kTurnAllocMax, "TurnAllocMax", detail::seconds(3600), detail::F,
     "the longest lifetime a relay grants an allocation"},
    {kTurnPermLife, "TurnPermLife", detail::seconds(300), detail::F,
     "a relay permission lives this long from its last install"},
    {kTurnChanLife, "TurnChanLife", detail::seconds(600), detail::F,
     "a relay channel binding lives this long from its last bind"},
    {kTurnSweep, "TurnSweep", detail::seconds(30), detail::S,
     "the relay drops expired allocations, permissions, channels and user names this often"},
    {kOCDial, "OCDial", detail::seconds(10), detail::F,
     "the dial of a connector or seed for a column query (connect and handshake)"},
    {kColqAnswer, "ColqAnswer", detail::seconds(5), detail::F,
     "a column query waits this long for its answer"},
    {kColqMute, "ColqMute", detail::seconds(300), detail::S,
     "a connector that could not be reached or did not answer is not asked for this long"},
    {kCallPerOCPause, "CallPerOCPause", detail::seconds(1), detail::S,
     "a first-answer call waits this long between rounds over its connectors"},
    {kCallPerOCDeadline, "CallPerOCDeadline", detail::seconds(60), detail::S,
     "a first-answer call gives up after rounds for this long"},
    {kRotationGapBase, "RotationGapBase", detail::hours(24), detail::S,
     "a full column rotates one entry this long after its newest entry's block, plus a draw"},
    {kRotationGapSpread, "RotationGapSpread", detail::hours(48), detail::S,
     "the rotation gap's draw lies below this"},
    {kWhoamiWait, "WhoamiWait", detail::seconds(3), detail::F,
     "an observed-address probe waits this long for its answer"},
    {kReachQuiet, "ReachQuiet", detail::seconds(600), detail::S,
     "a full server named in columns but without an inbound session this long warns"},
    {kAliveWait, "AliveWait", detail::seconds(5), detail::F,
     "a connector waits this long for the older process of a DID to prove it is alive"},
}};

constexpr bool RowsInOrder() {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].id != i || kTable[i].name.empty()) return false;
  }
  return true;
}
static_assert(RowsInOrder(), "every timing Id needs its row, at its own position");

// The value of entry `id` in this program's network.
inline brova::Duration Of(Id id) { return kTable[id].value(); }

// Of(id) in whole milliseconds.
inline int64_t Ms(Id id) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Of(id)).count();
}

}  // namespace service::timing
