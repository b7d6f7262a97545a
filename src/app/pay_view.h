// The `pay` command: coins from this node's wallet to another node, through the local node's
// loopback-only payment request. It queues the payment and reports it; it does not follow it.
//
// Thread safety: the action runs once on the command's task.
#pragma once

#include "app/command_line.h"

namespace app {

brova::Error coinPay(const CliContext& c);

}  // namespace app
