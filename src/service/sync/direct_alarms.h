// Direct alarms: the signed alarm a refusal sets off (service/round/alarms.h) is handed over a
// fresh session to the server the refused block was synced from, which may then find that
// its own block at that height fails its own payload check and cut its chain below it.
//
// Thread safety: no state of its own; every function may be called from any task at once.
// sendAlarmDirect and handleDirectAlarm block (a dial, a rollback) and run on tasks of their
// own; neither holds a lock across the network or the chain.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "blockchain/model/records.h"
#include "service/core/forward.h"

namespace service {

// Hands the alarm to peer over a fresh session on its sync port; nothing for an empty peer,
// "cache" (blocks from the local block cache), no alarm or carried block, or a peer without
// a dial address. The session is closed in every case.
void sendAlarmDirect(SyncLayer& s, const std::string& peer,
                     const std::shared_ptr<blockchain::ClockBlock>& cb);

// (true, the payload check's reason) when cb, a whole version-0 alarm, names ours (RelSum is
// its header hash), carries a block at ours' height on ours' parent, and ours fails the
// payload check; else (false, "").
std::pair<bool, std::string> directAlarmRefutes(const blockchain::ClockBlock& cb,
                                                const blockchain::Block* ours);

// The "alarm" session message from `from` (the session's proven DID): when it verifies and
// refutes our block at its height, the chain is cut below it, the worker queue rebuilt, the
// block noted, reported and alarmed through the service's fork judgement, and our own alarm
// handed back to the sender on a task.
void handleDirectAlarm(SyncLayer& s, const blockchain::ClockBlock& cb, const std::string& from);

}  // namespace service
