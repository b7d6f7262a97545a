// The runtime profiles that the profiling pages serve, as far as this runtime can give
// them: the allocator's figures for "heap" and "allocs", the process's threads for
// "goroutine" (the task stacks) and "threadcreate", and no records for "block" and "mutex",
// which nothing here counts.
//
// Every profile is a list of records, each an ordered list of named fields; one table
// declares the profiles, and both written forms come from the records:
//
// Text (debug >= 1): "<name> profile: total <records>\n", then one line per record,
// "key=value" fields joined by blanks (texts quoted with %q).
//
// Bytes (debug 0), all numbers little-endian:
//   "BRVPRF01"                 magic and version, 8 bytes
//   u16 length, name           the profile's name
//   u32 records
//   per record: u16 fields, then per field:
//     u16 length, key
//     u8 kind                  0: u64 value follows; 1: u32 length and text follow
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brova::pprof {

struct Field {
  std::string key;
  std::variant<uint64_t, std::string> value;
};
using Record = std::vector<Field>;

struct Profile {
  std::string_view name;
  // The records at that level of detail (debug 2 may add fields).
  std::vector<Record> (*collect)(int debug);
};

// Every runtime profile, sorted by name.
std::span<const Profile> Profiles();
// The profile of that name, or none.
const Profile* Lookup(std::string_view name);

// The written form of the records: text for debug >= 1, bytes for debug 0.
std::string Write(std::string_view name, const std::vector<Record>& records, int debug);

// One thread of this process as /proc/self/task shows it.
struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';  // R, S, D, T, Z...
  uint64_t user_ticks = 0, system_ticks = 0;
};
// The process's threads, ordered by thread id; a thread that ends while it is read is left
// out.
std::vector<ThreadInfo> Threads();

}  // namespace brova::pprof
