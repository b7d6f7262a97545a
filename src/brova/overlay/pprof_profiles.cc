/*
 * Collects facts about the process as lists of records and writes them as text or in the standard
 * profile form. Each table entry pairs a name with a collector; the caller finds it with Lookup,
 * runs it and passes the records to Write. Thread profiles read the proc file system through
 * Threads, and memory profiles ask the allocator. Whether a field carries a unit decides its role
 * in the standard form: numbers with a unit become sample values, the rest become labels.
 */
#include "brova/overlay/pprof_profiles.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/overlay/pprof_proto.h"

namespace brova::pprof {

namespace {

// One thread's stat line: "tid (name) state ppid ... utime stime ...". The name may hold
// blanks and parentheses, so the fields start after the last ")".
bool ParseStat(std::string_view stat, ThreadInfo& info) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  // In "42 (web) S" the parentheses stand at 3 and 7, so 7 - 3 - 1 = 3 characters are taken:
  // "web".
  info.name = std::string(stat.substr(open + 1, close - open - 1));
  std::istringstream rest{std::string(stat.substr(close + 1))};
  std::string state;
  rest >> state;
  if (state.empty()) return false;
  info.state = state[0];
  // utime and stime are the 12th and 13th fields after the state.
  std::string skip;
  // Skips ten fields, the parent's id through the children's major faults, which leaves the stream
  // at utime.
  for (int i = 0; i < 10; ++i) rest >> skip;
  rest >> info.user_ticks >> info.system_ticks;
  return true;
}

std::string_view StateText(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "unknown";
  }
}

// No field here has a unit, so the standard form counts threads and carries these fields as
// labels. The thread may have ended since it was listed; wchan then reads as empty and becomes
// "0".
std::vector<Record> TaskStacks(int debug) {
  std::vector<Record> out;
  for (const ThreadInfo& t : Threads()) {
    Record r{{"tid", uint64_t(t.tid)}, {"name", t.name}, {"state", std::string(1, t.state)}};
    if (debug >= 2) {
      std::string wchan = ReadAll(Sprintf("/proc/self/task/%d/wchan", t.tid)).value_or("");
      r.push_back({"status", std::string(StateText(t.state))});
      r.push_back({"user_ticks", t.user_ticks});
      r.push_back({"system_ticks", t.system_ticks});
      // Where the kernel holds the thread; "0" or empty where it does not tell.
      r.push_back({"wchan", wchan.empty() ? std::string("0") : wchan});
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> ThreadCreate(int) {
  std::vector<Record> out;
  for (const ThreadInfo& t : Threads()) out.push_back({{"tid", uint64_t(t.tid)}, {"name", t.name}});
  return out;
}

constexpr std::string_view kBytes = "bytes";
constexpr std::string_view kCount = "count";

std::vector<Record> Heap(int) {
  const struct mallinfo2 m = mallinfo2();
  // uordblks leaves out blocks that the allocator mapped separately, so hblkhd is added: 3000
  // bytes in the arenas and 1000 mapped give 4000 in use.
  return {{{"inuse_bytes", uint64_t(m.uordblks + m.hblkhd), kBytes},
           {"mmap_bytes", uint64_t(m.hblkhd), kBytes},
           {"free_bytes", uint64_t(m.fordblks), kBytes},
           {"releasable_bytes", uint64_t(m.keepcost), kBytes}}};
}

std::vector<Record> Allocs(int) {
  const struct mallinfo2 m = mallinfo2();
  return {{{"arena", uint64_t(m.arena), kBytes},
           {"ordblks", uint64_t(m.ordblks), kCount},
           {"smblks", uint64_t(m.smblks), kCount},
           {"hblks", uint64_t(m.hblks), kCount},
           {"hblkhd", uint64_t(m.hblkhd), kBytes},
           {"usmblks", uint64_t(m.usmblks), kBytes},
           {"fsmblks", uint64_t(m.fsmblks), kBytes},
           {"uordblks", uint64_t(m.uordblks), kBytes},
           {"fordblks", uint64_t(m.fordblks), kBytes},
           {"keepcost", uint64_t(m.keepcost), kBytes}}};
}

// Keeps a profile known by name although it has nothing to report: the text form says "total 0"
// instead of the request failing as unknown.
std::vector<Record> NoRecords(int) { return {}; }

// Lookup hands out pointers into this table, which stay valid because it has static storage. A new
// entry also needs a larger array size.
constexpr std::array<Profile, 6> kProfiles = {{
    {"allocs", Allocs},
    {"block", NoRecords},
    {"goroutine", TaskStacks},
    {"heap", Heap},
    {"mutex", NoRecords},
    {"threadcreate", ThreadCreate},
}};

bool IsValue(const Field& f) { return std::holds_alternative<uint64_t>(f.value) && !f.unit.empty(); }

// Works in two passes, since every sample needs one value for each type: the first gathers the
// types in order of appearance, the second fills the samples. Without any value field, each record
// counts as 1 under the profile's own name, so three threads give three samples of 1.
Result<std::string> WriteStandard(std::string_view name, const std::vector<Record>& records,
                                  uint64_t unix_nanos) {
  std::vector<std::pair<std::string_view, std::string_view>> types;
  for (const Record& r : records) {
    for (const Field& f : r) {
      if (!IsValue(f)) continue;
      if (std::none_of(types.begin(), types.end(), [&](const auto& t) { return t.first == f.key; })) {
        types.emplace_back(f.key, f.unit);
      }
    }
  }
  const bool counted = types.empty();
  if (counted) types.emplace_back(name, kCount);
  ProfileBuilder profile(types);
  profile.SetTime(unix_nanos, 0);
  for (const Record& r : records) {
    std::vector<uint64_t> values(types.size(), 0);
    if (counted) values[0] = 1;
    std::vector<SampleLabel> labels;
    for (const Field& f : r) {
      if (IsValue(f)) {
        // Always finds a match, because the first pass entered the key of every value field. Types
        // that a record lacks keep their 0.
        const auto at = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == f.key; });
        values[static_cast<size_t>(at - types.begin())] = std::get<uint64_t>(f.value);
      } else {
        labels.push_back({f.key, f.value, std::string(f.unit)});
      }
    }
    profile.Add(std::move(values), {}, labels);
  }
  return profile.Write();
}

}  // namespace

std::span<const Profile> Profiles() { return kProfiles; }

const Profile* Lookup(std::string_view name) {
  for (const Profile& p : kProfiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Result<std::string> Write(std::string_view name, const std::vector<Record>& records, int debug,
                          uint64_t unix_nanos) {
  if (debug == 0) return WriteStandard(name, records, unix_nanos);
  // Units are left out of the text form; a heap record starts like "inuse_bytes=4000
  // mmap_bytes=1000".
  std::string out = Sprintf("%s profile: total %d\n", name, records.size());
  for (const Record& r : records) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += r[i].key;
      out.push_back('=');
      if (const auto* n = std::get_if<uint64_t>(&r[i].value)) {
        out += std::to_string(*n);
      } else {
        out += Sprintf("%q", std::get<std::string>(r[i].value));
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  // If the directory cannot be opened, the error goes to ec and the loop has no entries, so the
  // result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid_text = entry.path().filename().string();
    ThreadInfo info;
    auto [end, err] = std::from_chars(tid_text.data(), tid_text.data() + tid_text.size(), info.tid);
    if (err != std::errc() || end != tid_text.data() + tid_text.size()) continue;
    // A thread can end between the listing and this read; the empty text then has no parentheses,
    // ParseStat refuses it and the thread is left out.
    if (!ParseStat(ReadAll(entry.path().string() + "/stat").value_or(""), info)) continue;
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

}  // namespace brova::pprof
