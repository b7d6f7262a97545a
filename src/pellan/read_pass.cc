#include "pellan/read_pass.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <mutex>

#include "pellan/stdin_lines.h"
#include "utils/child_process.h"

namespace pellan {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

// The prompt's lock, and the state its signal handlers use while echo is off. The handlers
// only read it, and only while they are installed, which happens under the lock.
std::mutex prompt_mu;
struct termios saved_tty;                  // guarded by prompt_mu
volatile sig_atomic_t have_saved_tty = 0;  // guarded by prompt_mu
struct sigaction old_actions[kSignals.size()];  // guarded by prompt_mu
bool installed[kSignals.size()];                // guarded by prompt_mu

int SlotOf(int sig) {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) return static_cast<int>(i);
  }
  return -1;
}

// Echo back on, then the signal again under the disposition it had before the prompt.
void OnSignal(int sig) {
  if (have_saved_tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
  const int slot = SlotOf(sig);
  if (slot >= 0) ::sigaction(sig, &old_actions[slot], nullptr);
  ::raise(sig);  // blocked until this handler returns
}

void InstallHandlers() {
  have_saved_tty = ::tcgetattr(STDIN_FILENO, &saved_tty) == 0 ? 1 : 0;
  struct sigaction act {};
  act.sa_handler = OnSignal;
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    installed[i] = false;
    if (::sigaction(kSignals[i], nullptr, &old_actions[i]) != 0) continue;
    // An ignored signal stays ignored: the prompt goes on with echo off.
    if (old_actions[i].sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(kSignals[i], &act, nullptr) == 0;
  }
}

void RestoreHandlers() {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (installed[i]) ::sigaction(kSignals[i], &old_actions[i], nullptr);
    installed[i] = false;
  }
  have_saved_tty = 0;
}

bool Stty(const char* arg) {
  brova::Result<int> status = utils::RunChild({"stty", arg});
  return status && *status == 0;
}

}  // namespace

std::optional<std::string> ReadPass(std::string_view prompt) {
  std::lock_guard lock(prompt_mu);
  InstallHandlers();
  if (!Stty("-echo")) {
    RestoreHandlers();
    return std::nullopt;
  }
  std::cout << prompt << std::flush;
  std::string line = Stdin().ReadLine();
  (void)Stty("echo");
  RestoreHandlers();
  std::cout << "\n" << std::flush;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace pellan
