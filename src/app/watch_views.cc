/*
 * Switches background watchers on and off and contains the loops they run. Two files per kind in
 * the data folder coordinate the processes: a switch file whose existence means on, and a lock
 * file that the running watcher holds and writes its process id into. clockOn creates the switch,
 * stops any earlier watcher, then starts this same program detached with `_watch` and the kind,
 * which leads to watch. Each loop polls a text file once a second and ends when the switch is gone
 * or the output is no longer a terminal.
 */
#include "app/watch_views.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "app/coins.h"
#include "app/process_glue.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"

namespace app {
namespace {

constexpr auto kPass = std::chrono::seconds(1);

std::string LockPath(std::string_view kind) { return runDir() + "/WATCH_" + std::string(kind); }

// Changes ASCII letters only, so the file name does not depend on the locale: income gives
// INCOME_ON.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

bool Blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

std::string Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Runs of blanks count as one separator, so no field is ever empty and callers can index by
// position after checking the count.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t k = 0;
  while (k < s.size()) {
    while (k < s.size() && Blank(s[k])) ++k;
    const size_t start = k;
    while (k < s.size() && !Blank(s[k])) ++k;
    if (k > start) out.emplace_back(s.substr(start, k - start));
  }
  return out;
}

// The bytes [from, to) of the file as far as they read; nothing when it does not open.
std::optional<std::string> ReadRange(const std::string& path, off_t from, off_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Needs to >= from, as a negative difference would become an enormous size; watchIncome calls it
  // only when the file has grown past its offset.
  std::string out(static_cast<size_t>(to - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                              from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The file may shrink between the size check and the read, so the result is cut to the bytes
  // that really arrived.
  out.resize(got);
  return out;
}

std::optional<off_t> SizeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// The watcher goes on while its switch is on and its output is still a terminal.
OnCheck OnFor(std::string_view kind) {
  // The path is worked out once and kept by value, because the check outlives this call. lstat
  // looks at the entry itself and does not follow a link.
  return [file = switchFile(kind)] {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return false;
    return ::isatty(STDOUT_FILENO) == 1;
  };
}

}  // namespace

std::string switchFile(std::string_view kind) { return runDir() + "/" + Upper(kind) + "_ON"; }

brova::Error clockOn(std::string_view kind) {
  const std::string file = switchFile(kind);
  // Not through a planted link: that would empty whatever file it points at.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    Print(brova::Sprintf("Error: open %s: %s\n", file, std::strerror(errno)));
    return {};
  }
  ::close(fd);
  // The order matters. The switch must exist before the new watcher makes its first check, and the
  // old watcher must have released the lock, or the new one finds it taken and quits.
  stopClock(kind);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    Print(brova::Sprintf("Error: readlink /proc/self/exe: %s\n", std::strerror(errno)));
    return {};
  }
  // readlink adds no terminating zero, so the length has to come from its return value.
  const std::string program(exe, static_cast<size_t>(n));
  if (brova::Error err = startDetached(
          {.args = {program, "_watch", std::string(kind)}, .env = {}, .quiet_stderr = true})) {
    Print("Error: " + err.Message() + "\n");
  }
  return {};
}

brova::Error clockOff(std::string_view kind) {
  (void)::unlink(switchFile(kind).c_str());
  // With the switch already removed, a watcher that is not signalled here still ends at its next
  // check.
  stopClock(kind);
  return {};
}

void stopClock(std::string_view kind) {
  const std::string path = LockPath(kind);
  if (lockFile(path)) return;  // free: no watcher runs
  if (std::optional<std::string> text = brova::ReadAll(path)) {
    auto pid = ParseDecimal(Trim(*text), 31);
    // Locks here are advisory, so the id reads while the watcher holds the lock; it is
    // signalled only when the kernel names that very process as the holder.
    if (pid && *pid > 0) {
      // The written id alone may be stale and could by now belong to an unrelated process, so it
      // must agree with the lock's actual holder before anything is signalled.
      std::optional<pid_t> holder = lockHolder(path);
      if (holder && static_cast<uint64_t>(*holder) == *pid) termPID(*holder);
    }
  }
  // Waits up to about a second, 20 tries 50 ms apart, for the lock to come free, then returns
  // either way.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (lockFile(path)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

brova::Error watch(const CliContext& c) {
  const std::string kind = c.Args().empty() ? "" : c.Args()[0];
  // The lock has to stay in this variable until the loop returns: holding it is what keeps a
  // second watcher of the same kind out and lets stopClock find this one.
  std::optional<LockedFile> lock = lockFile(LockPath(kind));
  if (!lock) return {};  // another watcher runs
  (void)lock->Rewrite(std::to_string(::getpid()));
  if (kind == "block") {
    watchBlock(OnFor(kind));
  } else if (kind == "income") {
    watchIncome(OnFor(kind));
  }
  return {};
}

void watchIncome(const OnCheck& on) {
  const std::string path = runDir() + "/income.txt";
  // Starting at the present end keeps old income from being announced again. If the file does not
  // exist yet, everything later written to it counts as new.
  off_t offset = SizeOf(path).value_or(0);
  // The pause sits in the loop's step, so every `continue` below also waits a pass instead of
  // spinning.
  for (;; std::this_thread::sleep_for(kPass)) {
    if (!on()) return;
    std::optional<off_t> size = SizeOf(path);
    if (!size) continue;
    // A file shorter than the offset was truncated or replaced, so reading starts over from its
    // beginning.
    if (*size < offset) offset = 0;
    if (*size == offset) continue;
    std::optional<std::string> bytes = ReadRange(path, offset, *size);
    if (!bytes) continue;
    const size_t lf = bytes->rfind('\n');
    if (lf == std::string::npos) continue;  // an incomplete line waits for its end
    // The bell must go out raw because Print strips control characters. It sounds once per batch,
    // however many lines arrived.
    PrintRaw("\a");
    Print(std::string_view(*bytes).substr(0, lf + 1));
    // Only complete lines are consumed. With offset 100 and new bytes "a\nbc", the line "a" is
    // printed and the offset becomes 102; "bc" is read again later.
    offset += static_cast<off_t>(lf + 1);
  }
}

void watchBlock(const OnCheck& on) {
  const std::string path = runDir() + "/latest.txt";
  // The line already in the file counts as seen, so only a change after the start is printed.
  std::string last = Trim(brova::ReadAll(path).value_or(""));
  std::optional<int64_t> next;  // Unix seconds before which the file is not read again
  for (;; std::this_thread::sleep_for(kPass)) {
    if (!on()) return;
    if (next) {
      auto now = cntp();
      // If the clock gives no reading, the wait is skipped and the file is read on this pass.
      if (now && *now / 1'000'000'000 < *next) continue;
    }
    const std::string text = Trim(brova::ReadAll(path).value_or(""));
    // The wait is used up here, so if the text has not changed the file is read on every pass
    // until it does.
    next.reset();
    if (text.empty() || text == last) continue;
    Print(text + "\n");
    last = text;
    const std::vector<std::string> f = Fields(text);
    if (f.size() >= 3) {
      // The second and third fields are taken as date and time. A line stamped 10:00:00 is
      // followed by no read before 10:01:01; if the fields do not parse, polling simply continues
      // each second.
      if (auto t = ReadTimeText(f[1] + " " + f[2])) next = *t + 61;
    }
  }
}

// Reads local time and refuses trailing text.
std::optional<int64_t> ReadTimeText(const std::string& text) {
  struct tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // -1 lets mktime decide whether daylight saving applies; the zero set above would claim that it
  // does not.
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

brova::Error incomeOn(const CliContext&) { return clockOn("income"); }
brova::Error incomeOff(const CliContext&) { return clockOff("income"); }
brova::Error blockOn(const CliContext&) { return clockOn("block"); }
brova::Error blockOff(const CliContext&) { return clockOff("block"); }

}  // namespace app
