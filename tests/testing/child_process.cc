/*
 * Runs a function of the test binary, or an outside program, as a child process, and lets the
 * parent talk to it over pipes. Entries are filed in a registry by name; the parent spawns its own
 * executable with a flag naming one, and the child's main looks that name up and runs it. Output
 * reaches the parent through Fill, which appends to one buffer that the reading calls search from
 * a shared position. Poll and Wait reap the child once and keep its status, after which no signal
 * is sent to that pid.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace testutil {

namespace {

constexpr std::string_view kFlag = "--vimo-child=";

struct Registry {
  std::mutex mu;
  std::map<std::string, ChildEntry> entries;  // guarded by mu
};

// Built on first use, because entries are filed by static initializers in other source files,
// whose order relative to this one is not fixed.
Registry& Entries() {
  static Registry registry;
  return registry;
}

// Folds a wait status into one int: exit code 3 gives 3, death by SIGKILL (9) gives -9. The values
// from -1000 down lie outside both ranges.
int StatusOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1000;
}

}  // namespace

bool RegisterChild(std::string name, ChildEntry entry) {
  Registry& r = Entries();
  std::lock_guard hold(r.mu);
  if (!r.entries.emplace(std::move(name), std::move(entry)).second) std::abort();
  return true;
}

std::optional<int> RunChildIfAsked(int argc, char** argv) {
  if (argc < 2 || !std::string_view(argv[1]).starts_with(kFlag)) return std::nullopt;
  const std::string name(std::string_view(argv[1]).substr(kFlag.size()));
  ChildEntry entry;
  {
    // The entry is copied out and the lock dropped before it runs, so a long-running entry does
    // not hold the registry.
    Registry& r = Entries();
    std::lock_guard hold(r.mu);
    auto it = r.entries.find(name);
    if (it != r.entries.end()) entry = it->second;
  }
  if (!entry) {
    std::fprintf(stderr, "no child entry %s in this test binary\n", name.c_str());
    return 127;
  }
  return entry(std::vector<std::string>(argv + 2, argv + argc));
}

ChildProcess::ChildProcess(const std::string& entry, const std::vector<std::string>& args,
                           ChildOptions options) {
  std::vector<std::string> words = {"/proc/self/exe", std::string(kFlag) + entry};
  words.insert(words.end(), args.begin(), args.end());
  Start("/proc/self/exe", std::move(words), options);
}

ChildProcess::ChildProcess(const Program& program, const std::vector<std::string>& args,
                           ChildOptions options) {
  std::vector<std::string> words = {program.path};
  words.insert(words.end(), args.begin(), args.end());
  Start(program.path, std::move(words), options);
}

void ChildProcess::Start(const std::string& path, std::vector<std::string> words,
                         const ChildOptions& options) {
  log_ = options.log;
  // The environment: ours, less what is unset or replaced, plus what is given.
  std::vector<std::string> env_text;
  // A replaced variable is dropped here and appended below, so its name appears once. A name in
  // both lists ends up set, since the given values are added last.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    const bool dropped =
        std::any_of(options.unset.begin(), options.unset.end(), [&](const auto& u) { return u == name; }) ||
        std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!dropped) env_text.emplace_back(var);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  // These pointers refer into the strings of env_text, which must not change or move until the
  // spawn is done.
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of the child; a child holding the write end of
  // its own input would never see it end. The dup2 copies on 0, 1 and 2 stay open.
  if (options.input && ::pipe2(in, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!log_.empty()) {
    posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Duplicated rather than opened again, so both streams share one file offset and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
  } else if (::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    if (!options.errors_apart) posix_spawn_file_actions_adddup2(&files, out[1], 2);
  }
  // The child starts with no signal blocked, whatever the spawning task holds.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, path.c_str(), &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // The parent gives up the child's ends: while it held out[1], reading from_ could not reach end
  // of file.
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0 && !status_) {
    Kill(SIGKILL);
    Wait();
  }
}

bool ChildProcess::Write(std::string_view text) {
  // A child that is gone must not end the test with SIGPIPE: hold it back for the write.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = to_ >= 0;
  while (ok && !text.empty()) {
    const ssize_t n = ::write(to_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE) {
        // The blocked SIGPIPE is now pending on this thread; it is taken here, with a zero
        // timeout, or it would be delivered when the old mask returns.
        const timespec now{0, 0};
        sigtimedwait(&pipe_only, nullptr, &now);
      }
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void ChildProcess::CloseInput() {
  if (to_ >= 0) ::close(to_);
  to_ = -1;
}

// Makes one attempt to read more output. True means the caller should look again, even if a signal
// interrupted and nothing came; false means timeout, end of output or an error.
bool ChildProcess::Fill(std::chrono::steady_clock::time_point deadline) {
  if (from_ < 0) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{from_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  std::array<char, 4096> buf;
  const ssize_t n = ::read(from_, buf.data(), buf.size());
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ::close(from_);
    from_ = -1;
    return false;
  }
  read_.append(buf.data(), static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::ReadUntil(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t at;
  // Searches again from consumed_, not from the new bytes, so text split across two reads is
  // found.
  while ((at = read_.find(text, consumed_)) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  consumed_ = at + text.size();
  return read_;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = read_.find('\n', consumed_)) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  // With "ab\ncd" read and consumed_ at 0, end is 2: the line is "ab" and consumed_ becomes 3. An
  // unfinished last line is not returned, but stays in read_.
  std::string line = read_.substr(consumed_, end - consumed_);
  consumed_ = end + 1;
  return line;
}

std::string ChildProcess::Output() const {
  if (log_.empty()) return read_;
  std::ifstream in(log_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ChildProcess::Kill(int signal) {
  // Once the child is reaped its pid may belong to another process, so a known status stops the
  // signal.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int ChildProcess::Wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1001;
  // Reads its output meanwhile, so that a child writing more than the pipe holds can end.
  while (from_ >= 0) {
    // Checked on each round because a grandchild may keep the pipe open after the child has ended,
    // so end of file alone cannot be waited for.
    if (Poll()) return *status_;
    Fill(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  int st = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  status_ = got == pid_ ? StatusOf(st) : -1002;
  return *status_;
}

void ChildProcess::Drain() {
  // One deadline covers the whole loop, so steady output from a grandchild cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Fill(deadline)) {
  }
}

std::optional<int> ChildProcess::Poll() {
  if (status_) return status_;
  if (pid_ <= 0) return -1001;
  int st = 0;
  const pid_t got = ::waitpid(pid_, &st, WNOHANG);
  if (got == 0) return std::nullopt;
  status_ = got == pid_ ? StatusOf(st) : -1002;
  // Output written just before the exit may still be in the pipe; it is collected before the
  // status is handed out.
  Drain();
  return status_;
}

}  // namespace testutil
