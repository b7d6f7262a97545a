#include "utils/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brova/base/format.h"
#include "utils/process_env.h"

namespace utils {

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const std::string path = Env().Get("PATH");
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // an empty PATH element is the working folder
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<char*> EnvBlock(std::vector<std::string>& entries) {
  std::vector<char*> block;
  block.reserve(entries.size() + 1);
  for (std::string& e : entries) block.push_back(e.data());
  block.push_back(nullptr);
  return block;
}

brova::Result<int> RunChild(const std::vector<std::string>& argv) {
  if (argv.empty()) return brova::Fail(brova::Error::New("exec: no program"));
  std::optional<std::string> program = FindProgram(argv[0]);
  if (!program) {
    return brova::Fail(brova::Errorf("exec: %q: executable file not found in $PATH", argv[0]));
  }
  std::vector<std::string> args = argv;
  std::vector<char*> arg_block = EnvBlock(args);
  std::vector<std::string> env = Env().Entries();
  std::vector<char*> env_block = EnvBlock(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, arg_block.data(),
                               env_block.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return brova::Fail(brova::Errorf("exec: %q: %s", argv[0], std::strerror(rc)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return brova::Fail(brova::Errorf("wait %s: %s", argv[0], std::strerror(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return brova::Fail(brova::Errorf("%s: ended by signal %d", argv[0], WTERMSIG(status)));
}

}  // namespace utils
