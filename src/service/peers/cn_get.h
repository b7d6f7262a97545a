// The web client of the regional address list: one HTTPS GET, its certificate checked
// against the given trust anchors and the host name (or IP) of the address.
//
// Thread safety: no state; any task may call it. Each call runs its own I/O context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "blockchain/model/network_data.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"

namespace service {

// The body of a 200 answer to a GET of an "https://host[:port]/path" address, read up to
// `limit` bytes; otherwise an error, for an answer other than 200 its status line ("404 Not
// Found"). The whole request, from the name lookup to the last byte, has `timeout`; it ends
// early, failed, once `stop` is set (the service stopping).
brova::Result<std::string> cnGet(const blockchain::RegionalSources& trust, std::string_view url,
                                 size_t limit, brova::Duration timeout,
                                 const brova::network::Event* stop = nullptr);

}  // namespace service
