#include "service/peers/seed_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "blockchain/model/network_data.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "utils/data_paths.h"
#include "utils/rng.h"

namespace service {
namespace {

constexpr std::string_view kSeedsFile = "bootstrappers.csv";
constexpr uint32_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;


bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string_view Trim(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// A line may be 64 KiB, mostly blanks: its spaces and separators are found eight bytes a
// word rather than by testing each byte against each class character.
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
constexpr uint64_t kHigh = 0x8080808080808080;

// 0x80 in each zero byte of w, 0 elsewhere; exact, as no byte carries into the next.
constexpr uint64_t ZeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }

constexpr uint64_t BytesEqual(uint64_t w, char c) {
  return ZeroBytes(w ^ (0x0101010101010101 * static_cast<uint8_t>(c)));
}

// 0x80 in each byte of w that IsSpace, 0 elsewhere.
constexpr uint64_t SpaceBytes(uint64_t w) {
  return BytesEqual(w, ' ') | BytesEqual(w, '\t') | BytesEqual(w, '\n') | BytesEqual(w, '\r') |
         BytesEqual(w, '\v') | BytesEqual(w, '\f');
}

// 0x80 in each byte of w that IsSeparator, 0 elsewhere.
constexpr uint64_t SeparatorBytes(uint64_t w) {
  return BytesEqual(w, ' ') | BytesEqual(w, '\t') | BytesEqual(w, ',') | BytesEqual(w, ';');
}

// The 8 bytes of s from i on, s[i] in the lowest byte.
uint64_t WordAt(std::string_view s, size_t i) {
  uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The first index from i on whose byte is in the class (kIn) or out of it (!kIn); s.size()
// when there is none. Is and Bytes tell the same class, a byte or a word at a time.
template <bool (*Is)(char), uint64_t (*Bytes)(uint64_t), bool kIn>
size_t Scan(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t hits = kIn ? Bytes(WordAt(s, i)) : Bytes(WordAt(s, i)) ^ kHigh;
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 8;
  }
  while (i < s.size() && Is(s[i]) != kIn) ++i;
  return i;
}

// s without the spaces at both ends.
std::string_view TrimSpaces(std::string_view s) {
  s.remove_prefix(Scan<IsSpace, SpaceBytes, false>(s, 0));
  size_t end = s.size();
  for (; end >= 8; end -= 8) {
    const uint64_t kept = SpaceBytes(WordAt(s, end - 8)) ^ kHigh;
    if (kept != 0) return s.substr(0, end - static_cast<size_t>(std::countl_zero(kept)) / 8);
  }
  while (end > 0 && IsSpace(s[end - 1])) --end;
  return s.substr(0, end);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls f with the hosts of the file; false when it does not open.
bool FileHosts(const std::string& path, const SeedFn& f) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  eachHost(in, f);
  return true;
}

// Appends the lines to the file in one write, after a line feed when the file is not empty
// and lacks a final one.
brova::Error AppendLines(const std::string& path, const std::vector<std::string>& lines) {
  if (brova::Error err = utils::MakeDirAll(utils::DirPath(path), kDirMode)) return err;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return brova::PathError("open", path, errno);
  std::string batch;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return brova::PathError("stat", path, e);
  }
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') batch += '\n';
  }
  for (const std::string& l : lines) batch += l + "\n";
  size_t done = 0;
  brova::Error err;
  while (done < batch.size()) {
    const ssize_t n = ::write(fd, batch.data() + done, batch.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = brova::PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = brova::PathError("close", path, errno);
  return err;
}

// Reservoir sampling over the qualifying hosts: each occurrence equally likely.
std::string Pick(bool full, const std::function<bool(const std::string&)>& qualifies) {
  std::string chosen;
  uint64_t k = 0;
  eachSeed(full, [&](const std::string& host) {
    if (!qualifies(host)) return true;
    ++k;
    if (utils::Rng.below(k) == 0) chosen = host;
    return true;
  });
  return chosen;
}

}  // namespace

std::string seedsPath() { return utils::JoinPath(std::array<std::string_view, 2>{utils::GetPWD(), kSeedsFile}); }

std::string doormatSeedsPath(bool full) {
  if (full) return seedsPath();
  return utils::JoinPath(std::array<std::string_view, 3>{utils::GetPWD(), "download", kSeedsFile});
}

bool validSeed(std::string_view host) {
  // An address is a seed either way: the cheap test of the name first, the parse once.
  return !host.empty() && (DomainSyntax(host) || brova::network::IsIPLiteral(host));
}

std::vector<std::string> lineHosts(std::string_view line) {
  std::vector<std::string> out;
  line = TrimSpaces(line);
  if (line.empty() || line.front() == '#') return out;
  size_t i = 0;
  while (i < line.size()) {
    i = Scan<IsSeparator, SeparatorBytes, false>(line, i);
    const size_t j = Scan<IsSeparator, SeparatorBytes, true>(line, i);
    if (j > i) {
      // Whether a field is a seed does not depend on its case: only seeds are copied.
      const std::string_view field = Trim(line.substr(i, j - i), IsQuote);
      if (validSeed(field)) out.push_back(Lower(field));
    }
    i = j;
  }
  return out;
}

bool eachHost(std::istream& in, const SeedFn& f) {
  // One byte more than a line may hold, and one for the terminating zero: a line that fills
  // the buffer without its line feed is too long. Not cleared: getline writes what is read.
  constexpr size_t kBuf = kSeedLineMax + 1;
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBuf);
  for (;;) {
    in.getline(buf.get(), static_cast<std::streamsize>(kBuf));
    const auto got = static_cast<size_t>(in.gcount());
    if (in.fail()) {
      // Nothing left, or a line longer than the limit: the reading ends either way.
      return true;
    }
    const bool ended = in.eof();
    const size_t len = ended ? got : got - 1;  // the line feed was taken, not stored
    for (const std::string& host : lineHosts(std::string_view(buf.get(), len))) {
      if (!f(host)) return false;
    }
    if (ended) return true;
  }
}

// The network's first full servers, the genesis server's first. The project's own network
// has none running yet, so its list holds comments only.
std::string_view builtInSeeds() { return blockchain::BuiltInSeedsText(); }

void eachSeed(bool full, const SeedFn& f) {
  if (!full) {
    std::istringstream in{std::string(builtInSeeds())};
    if (!eachHost(in, f)) return;
  }
  std::ifstream file(doormatSeedsPath(full), std::ios::binary);
  if (file) eachHost(file, f);
}

std::string seedPick(bool full) {
  std::string host = Pick(full, [](const std::string&) { return true; });
  if (host.empty()) {
    brova::log::Lvlf5("_SEED_ no bootstrappers (built in, nor in %s)", doormatSeedsPath(full));
  }
  return host;
}

std::string seedPickAvoiding(bool full, const std::set<std::string>& avoid) {
  std::string host = Pick(full, [&](const std::string& h) { return !avoid.contains(h); });
  if (host.empty()) return seedPick(full);
  return host;
}

brova::Error appendSeeds(const std::string& path, const std::vector<std::string>& hosts) {
  std::set<std::string> want;
  for (const std::string& h : hosts) {
    if (validSeed(h)) want.insert(h);
  }
  if (want.empty()) return {};
  FileHosts(path, [&](const std::string& host) {
    want.erase(host);
    return !want.empty();
  });
  if (want.empty()) return {};
  const std::vector<std::string> sorted(want.begin(), want.end());
  if (brova::Error err = AppendLines(path, sorted)) {
    brova::log::Lvlf5("_SEED_ %s: %v", path, err);
    return err;
  }
  std::string joined;
  for (const std::string& h : sorted) joined += (joined.empty() ? "" : " ") + h;
  brova::log::Lvlf5("_SEED_ %s: appended %s", path, joined);
  return {};
}

std::string SeedsText(bool full) {
  std::unordered_set<std::string> seen;
  std::string out;
  eachSeed(full, [&](const std::string& host) {
    if (!seen.insert(host).second) return true;
    out += host;
    out += '\n';
    return seen.size() < kSeedsTextMax;
  });
  return out;
}

brova::Result<size_t> MergeSeedsFile(const std::string& path, std::string_view text) {
  std::unordered_set<std::string> seen;
  FileHosts(path, [&](const std::string& host) {
    seen.insert(host);
    return true;
  });
  std::vector<std::string> add;
  std::istringstream in{std::string(text)};
  eachHost(in, [&](const std::string& host) {
    if (seen.size() >= kSeedsMergeMax) return false;
    if (seen.insert(host).second) add.push_back(host);
    return true;
  });
  if (add.empty()) return size_t{0};
  if (brova::Error err = AppendLines(path, add)) return brova::Fail(err);
  return add.size();
}

}  // namespace service
