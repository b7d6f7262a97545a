// Seed lists: where a node without a usable column starts. A seed host is the IP address or
// domain name of a full server, always dialled on the sync port. Hosts come from the list
// built into client builds and from the "doormat" file bootstrappers.csv, which every node
// keeps and lets grow (appendSeeds, MergeSeedsFile) and hands out (SeedsText).
//
// Grammar of every list (file, built-in text, fetched text): lines of at most 64 KiB (a
// longer line ends the reading of that source); each line trimmed, empty lines and lines
// starting with "#" hold nothing; fields split at runs of space, tab, "," and ";", trimmed
// of quotes and lower-cased; a field is a host when it is a valid seed, others are passed
// over silently.
//
// Thread safety: pure functions and file operations, callable from any task. Writers append
// each batch in one write to a file opened for appending, so batches never interleave; two
// writers racing may both add a host, and every reader takes duplicates.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "service/peers/valid_domain.h"

namespace service {

// The longest line a list may hold; a longer one ends that source's reading.
inline constexpr size_t kSeedLineMax = 65536;
// SeedsText hands out at most this many distinct hosts.
inline constexpr size_t kSeedsTextMax = 5000;
// MergeSeedsFile adds nothing once the file and the merge hold this many hosts.
inline constexpr size_t kSeedsMergeMax = 10000;

// A host for f; false from f stops the walk.
using SeedFn = std::function<bool(const std::string& host)>;

// <home>/bootstrappers.csv: a full server's doormat, and on every node the target of the
// chain-derived appends.
std::string seedsPath();
// The doormat of this kind of node: seedsPath() on a full server, <home>/download/
// bootstrappers.csv on a client.
std::string doormatSeedsPath(bool full);

// A non-empty IP address (IPv4 dotted or IPv6 text, no port) or ValidDomain name.
bool validSeed(std::string_view host);

// The hosts of one line, in order.
std::vector<std::string> lineHosts(std::string_view line);
// Calls f with every host of every line of `in`, in order: false as soon as f returns false,
// true otherwise (also when a too long line ended the reading).
bool eachHost(std::istream& in, const SeedFn& f);

// The list built into this build (the network's first full servers).
std::string_view builtInSeeds();
// On a client the built-in list first (a stop from f ends everything), then the doormat
// file when it opens. A host in both is given twice.
void eachSeed(bool full, const SeedFn& f);
// A host drawn uniformly from what eachSeed yields; "" (logged) when there is none.
std::string seedPick(bool full);
// A host drawn uniformly from those eachSeed yields that are not in `avoid`; seedPick(full)
// when every host is avoided.
std::string seedPickAvoiding(bool full, const std::set<std::string>& avoid);

// Appends the valid seeds of `hosts` that the file at `path` does not hold yet, sorted, each
// on a line of its own (after a line feed when the file lacks a final one). The folder is
// made (0755) and the file created (0644) when missing. Errors are logged and answered.
brova::Error appendSeeds(const std::string& path, const std::vector<std::string>& hosts);

// The distinct hosts of eachSeed, one per line, at most kSeedsTextMax.
std::string SeedsText(bool full);

// Appends the hosts of `text` that the file at `path` does not hold, while the file's and
// the added hosts number fewer than kSeedsMergeMax: the number added, or the error of making
// the folder, opening or writing the file.
brova::Result<size_t> MergeSeedsFile(const std::string& path, std::string_view text);

}  // namespace service
