/*
 * Finds outside programs, runs them through /bin/sh and turns the result into text or a test
 * failure. A search yields a Tool holding either a path or the reason it is missing; running it
 * builds a quoted shell line and hands it to RunShell, the one place that starts a process.
 * RunShell feeds standard input and drains both outputs in a single poll loop, so neither side
 * stalls on a full pipe. Each call keeps its state in locals, and the process environment is only
 * read.
 */
#include "testing/outside_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

namespace testutil {

namespace {

using Steady = std::chrono::steady_clock;

// The -1 left behind marks the stream as finished: the poll loop leaves it out, and closing it
// again does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes what fits without blocking; a reader that went away ends the input. SIGPIPE is
// held back for the write so that a tool closing its input early cannot end the test.
void WriteSome(int& fd, std::string_view& input) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, input.data(), input.size());
  if (n > 0) input.remove_prefix(static_cast<size_t>(n));
  const bool broken = n < 0 && errno == EPIPE;
  // The blocked SIGPIPE is still pending here. It has to be taken off before the old mask returns,
  // or it would be delivered at that moment.
  if (broken) {
    const timespec now{0, 0};
    sigtimedwait(&pipe_only, nullptr, &now);  // the one this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Closing once the input is used up is what gives the tool its end of file. After EAGAIN or
  // EINTR the descriptor stays open and the rest goes out in a later round.
  if (broken || (n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) CloseFd(fd);
}

// Appends what is there; closes at the end of the stream.
void ReadSome(int& fd, std::string& to) {
  std::array<char, 65536> buf;
  // One read per poll round: the descriptor is blocking, so a second read could hang when nothing
  // more is waiting.
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) {
    to.append(buf.data(), static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    CloseFd(fd);
  }
}

bool Executable(const std::string& path) {
  struct stat st;
  // Directories can carry the execute bit too, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string SearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: with "/usr/bin::/opt", jq is tried as
    // /usr/bin/jq, ./jq and /opt/jq.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (Executable(candidate)) return candidate;
  }
  return "";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ToolRun& run) {
  os << "`" << run.command << "` ";
  if (run.status >= 0) {
    os << "exited with " << run.status;
  } else {
    os << run.failure;
  }
  if (!run.err.empty()) os << "; stderr: " << run.err;
  return os;
}

ToolRun RunShell(const std::string& command, std::string_view input, std::chrono::seconds limit) {
  ToolRun run;
  run.command = command;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the tool. If it inherited the write end of
  // its own standard input, it would never see end of file there. The copies made by dup2 on 0, 1
  // and 2 do stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    run.failure = std::string("cannot make pipes: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  // Its own process group, so that the time limit ends what it started as well; the signal
  // mask and handlers of the test's task are not the tool's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::string sh = "/bin/sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number, which is why the message below is made from the result
  // and not from errno.
  const int spawned = posix_spawn(&pid, sh.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int to = in[1], from_out = out[0], from_err = err[0];
  if (spawned != 0) {
    CloseFd(to);
    CloseFd(from_out);
    CloseFd(from_err);
    run.failure = std::string("cannot start /bin/sh: ") + std::strerror(spawned);
    return run;
  }
  ::fcntl(to, F_SETFL, O_NONBLOCK);
  if (input.empty()) CloseFd(to);

  const auto deadline = Steady::now() + limit;
  bool timed_out = false;
  while (from_out >= 0 || from_err >= 0) {
    // Rebuilt each round, because any of the three may have been closed in the last one.
    std::vector<pollfd> fds;
    if (to >= 0) fds.push_back({to, POLLOUT, 0});
    if (from_out >= 0) fds.push_back({from_out, POLLIN, 0});
    if (from_err >= 0) fds.push_back({from_err, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // An interrupted poll leaves every revents at 0, so the round does nothing and the next one
    // waits only for the time left.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      // Any event counts, not just the one asked for: a hang-up or error is noticed by the read or
      // write that follows, which then closes the descriptor.
      if (p.revents == 0) continue;
      if (p.fd == to) {
        WriteSome(to, input);
      } else {
        ReadSome(p.fd == from_out ? from_out : from_err, p.fd == from_out ? run.out : run.err);
      }
    }
  }
  // The negative number addresses the whole group, whose id equals pid. This comes before waitpid,
  // while the unreaped child still keeps that id from being reused.
  if (timed_out) ::kill(-pid, SIGKILL);
  CloseFd(to);
  CloseFd(from_out);
  CloseFd(from_err);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Tested first, since a killed run would otherwise be reported as ended by signal 9.
  if (timed_out) {
    run.failure = "still ran after " + std::to_string(limit.count()) + " s and was killed";
  } else if (WIFEXITED(st)) {
    // A command the shell cannot find also lands here, as status 127 with an empty failure.
    run.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    run.failure = "was ended by signal " + std::to_string(WTERMSIG(st));
  } else {
    run.failure = "ended in an unknown way";
  }
  return run;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Ends the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
      // Empty text becomes '', still one word.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool ToolsRequired() {
  const char* v = std::getenv("VIMO_REQUIRE_TOOLS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string UnmetNeed(std::string_view what) {
  std::string text = "missing: " + std::string(what);
  if (ToolsRequired()) return text + " (VIMO_REQUIRE_TOOLS is set: a missing need fails the test)";
  return text + " (skipped; with VIMO_REQUIRE_TOOLS=1, as in CI, this fails)";
}

ToolRun Tool::Run(const std::string& args, std::string_view input) const {
  if (!found()) {
    ToolRun run;
    run.command = name_ + " " + args;
    run.failure = "was not run: " + missing_;
    return run;
  }
  // Only the path is quoted; args reach the shell as written, so expansions and redirections in
  // them work.
  return RunShell(ShellQuote(path_) + (args.empty() ? "" : " " + args), input);
}

std::string Tool::Output(const std::string& args, std::string_view input) const {
  ToolRun run = Run(args, input);
  if (!run.ok()) {
    // Not fatal: the calling test goes on with the empty string.
    ADD_FAILURE() << "outside tool " << name_ << " failed: " << run;
    return "";
  }
  return std::move(run.out);
}

// Where scripts/setup gets each outside tool the tests use.
std::string_view PackageOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
      {"protoc", "protobuf-compiler"}, {"uuidgen", "uuid-runtime"}, {"jq", "jq"},
      {"curl", "curl"},                {"openssl", "openssl"},      {"mdb_stat", "lmdb-utils"},
      {"mdb_dump", "lmdb-utils"},      {"mdb_load", "lmdb-utils"},  {"ssh-keygen", "openssh-client"},
      {"ip", "iproute2"},              {"node", "nodejs"},          {"npm", "npm"},
      {"sha256sum", "coreutils"},
  };
  for (const auto& [tool, package] : kPackages) {
    if (tool == name) return package;
  }
  return "";
}

Tool FindTool(const std::string& name, std::string_view package) {
  if (package.empty()) package = PackageOf(name);
  std::string missing = name + " is not on PATH";
  if (!package.empty()) missing += " (scripts/setup installs it: Debian package " + std::string(package) + ")";
  // The missing text is made even when the program is found; the path alone decides found().
  return Tool(name, SearchPath(name), std::move(missing));
}

Tool FindPython(std::initializer_list<std::string_view> modules) {
  std::string name = "python3";
  std::string imports;
  for (std::string_view m : modules) {
    // The name must grow before imports does, as an empty imports marks the first module. Modules
    // a and b give "python3 with a, b" and "import a, b".
    name += (imports.empty() ? " with " : ", ") + std::string(m);
    imports += (imports.empty() ? "import " : ", ") + std::string(m);
  }
  for (const std::string& candidate : {std::string("/usr/bin/python3"), SearchPath("python3")}) {
    if (candidate.empty() || !Executable(candidate)) continue;
    // Exit status 0 from the import line proves that the modules load; with no modules, being
    // executable is enough.
    if (imports.empty() || RunShell(ShellQuote(candidate) + " -c " + ShellQuote(imports)).ok()) {
      return Tool(name, candidate, "");
    }
  }
  return Tool(name, "", name + " is not there (scripts/setup installs Debian's python3 and its "
                               "python3-* modules)");
}

}  // namespace testutil
