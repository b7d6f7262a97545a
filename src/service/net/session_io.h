// The Asio context that session sockets are made on. Session reads and writes never run on
// it (they poll the descriptor on the calling task); it serves the framework's dial, with its
// resolver and time-out, and the listening sockets.
//
// Thread safety: the pool is made on first use and shared by every task; Asio's io_context
// is thread-safe.
#pragma once

#include "brova/network/io_pool.h"

namespace service::net {

brova::network::IoPool& SessionIo();

}  // namespace service::net
