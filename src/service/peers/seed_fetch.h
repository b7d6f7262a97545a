// Seeds from a shared line: a line the user pastes (an invitation, a friend's card) may name
// another node as "from=HOST" or "phone=HOST"; that node's seed list is fetched over plain
// HTTP from its release port and merged into ours.
//
// Thread safety: each call runs its own I/O context; callable from any task at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// The most of a fetched list's body that is read.
inline constexpr size_t kSeedFetchMax = 1 << 20;

// The body of GET /bootstrappers.csv from `hostport` ("host" or "host:port", port 80 by
// default; an IPv6 host in brackets), at most kSeedFetchMax bytes of it, when the whole
// request ends within the fetch limit and the status is 200; none otherwise.
std::optional<std::string> fetchSeedList(std::string_view hostport);

// For each field "from=VALUE" or "phone=VALUE" of the line (split at white space) whose value
// is not empty and holds none of "/", "?", "#", "@", "\" and space: fetches that host's list
// and merges it into the file at `path` (MergeSeedsFile). Stops at the first merge that
// succeeds and answers what it added (possibly 0); 0 when no field led to a merge.
size_t SeedsFromLine(std::string_view line, const std::string& path);

}  // namespace service
