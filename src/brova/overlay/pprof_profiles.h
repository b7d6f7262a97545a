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
// The standard form (debug 0), gzipped profile.proto (pprof_proto.h): one sample per record.
// A number field with a unit is a value of the sample type of its key; the other fields are
// the sample's labels. A profile whose records have no such values counts them: its one
// sample type is its name with the unit "count", and each sample is 1.
//
// Thread-safe: the collectors read the process's state and keep none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brova/base/error.h"

namespace brova::pprof {

struct Field {
  std::string key;
  std::variant<uint64_t, std::string> value;
  // A number's unit ("bytes", "count"); none for a number that names something (a thread
  // ID) rather than measures it.
  std::string_view unit = {};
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

// The written form of the records: text for debug >= 1, the standard form for debug 0,
// stamped with `unix_nanos`.
Result<std::string> Write(std::string_view name, const std::vector<Record>& records, int debug,
                          uint64_t unix_nanos);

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
