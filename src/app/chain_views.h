// The chain views: `block` (blocks by height, the latest ones, the passive ones), `wq` (the
// worker-queue row the chain fixes for a height) and `WQ` (the node's live worker queue).
// Their line formats are compared across nodes, so they stay exactly as they are.
//
// Thread safety: each action runs once on the command's task; wqRowText may be called from
// any task with its own or a shared Client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "api/client.h"
#include "app/command_line.h"
#include "brova/app/group.h"

namespace app {

brova::Error showBlock(const CliContext& c);
brova::Error listWorkerQueue(const CliContext& c);
brova::Error listLiveWorkerQueue(const CliContext& c);

// The text of the worker-queue row at height, ending in a line break, and whether the
// request reached the node.
std::pair<std::string, bool> wqRowText(api::Client& client, const brova::Roster& roster,
                                       uint32_t height);
// wqRowText on standard output; returns its ok.
bool printWQRow(api::Client& client, const brova::app::Group& group, uint32_t height);

}  // namespace app
