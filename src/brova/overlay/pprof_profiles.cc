#include "brova/overlay/pprof_profiles.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "brova/base/format.h"

namespace brova::pprof {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One thread's stat line: "tid (name) state ppid ... utime stime ...". The name may hold
// blanks and parentheses, so the fields start after the last ")".
bool ParseStat(std::string_view stat, ThreadInfo& info) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  info.name = std::string(stat.substr(open + 1, close - open - 1));
  std::istringstream rest{std::string(stat.substr(close + 1))};
  std::string state;
  rest >> state;
  if (state.empty()) return false;
  info.state = state[0];
  // utime and stime are the 12th and 13th fields after the state.
  std::string skip;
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

std::vector<Record> TaskStacks(int debug) {
  std::vector<Record> out;
  for (const ThreadInfo& t : Threads()) {
    Record r{{"tid", uint64_t(t.tid)}, {"name", t.name}, {"state", std::string(1, t.state)}};
    if (debug >= 2) {
      std::string wchan = ReadFile(Sprintf("/proc/self/task/%d/wchan", t.tid));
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

std::vector<Record> Heap(int) {
  const struct mallinfo2 m = mallinfo2();
  return {{{"inuse_bytes", uint64_t(m.uordblks + m.hblkhd)},
           {"mmap_bytes", uint64_t(m.hblkhd)},
           {"free_bytes", uint64_t(m.fordblks)},
           {"releasable_bytes", uint64_t(m.keepcost)}}};
}

std::vector<Record> Allocs(int) {
  const struct mallinfo2 m = mallinfo2();
  return {{{"arena", uint64_t(m.arena)},
           {"ordblks", uint64_t(m.ordblks)},
           {"smblks", uint64_t(m.smblks)},
           {"hblks", uint64_t(m.hblks)},
           {"hblkhd", uint64_t(m.hblkhd)},
           {"usmblks", uint64_t(m.usmblks)},
           {"fsmblks", uint64_t(m.fsmblks)},
           {"uordblks", uint64_t(m.uordblks)},
           {"fordblks", uint64_t(m.fordblks)},
           {"keepcost", uint64_t(m.keepcost)}}};
}

std::vector<Record> NoRecords(int) { return {}; }

constexpr std::array<Profile, 6> kProfiles = {{
    {"allocs", Allocs},
    {"block", NoRecords},
    {"goroutine", TaskStacks},
    {"heap", Heap},
    {"mutex", NoRecords},
    {"threadcreate", ThreadCreate},
}};

template <class T>
void PutLE(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((uint64_t(v) >> (8 * i)) & 0xFF));
}

void PutText16(std::string& out, std::string_view s) {
  PutLE<uint16_t>(out, static_cast<uint16_t>(std::min<size_t>(s.size(), 0xFFFF)));
  out.append(s.substr(0, 0xFFFF));
}

}  // namespace

std::span<const Profile> Profiles() { return kProfiles; }

const Profile* Lookup(std::string_view name) {
  for (const Profile& p : kProfiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string Write(std::string_view name, const std::vector<Record>& records, int debug) {
  std::string out;
  if (debug != 0) {
    out = Sprintf("%s profile: total %d\n", name, records.size());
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
  out = "BRVPRF01";
  PutText16(out, name);
  PutLE<uint32_t>(out, static_cast<uint32_t>(records.size()));
  for (const Record& r : records) {
    PutLE<uint16_t>(out, static_cast<uint16_t>(r.size()));
    for (const Field& f : r) {
      PutText16(out, f.key);
      if (const auto* n = std::get_if<uint64_t>(&f.value)) {
        out.push_back('\0');
        PutLE<uint64_t>(out, *n);
      } else {
        const std::string& s = std::get<std::string>(f.value);
        out.push_back('\1');
        PutLE<uint32_t>(out, static_cast<uint32_t>(s.size()));
        out += s;
      }
    }
  }
  return out;
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid_text = entry.path().filename().string();
    ThreadInfo info;
    auto [end, err] = std::from_chars(tid_text.data(), tid_text.data() + tid_text.size(), info.tid);
    if (err != std::errc() || end != tid_text.data() + tid_text.size()) continue;
    if (!ParseStat(ReadFile(entry.path().string() + "/stat"), info)) continue;
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

}  // namespace brova::pprof
