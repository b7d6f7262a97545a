// A program run on a terminal of its own: a private tmux server (its own socket) with one
// pane that runs a shell script, so tests can read the screen, type, press Ctrl-C and look
// at the terminal's settings, as a user at a real terminal would.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace testutil {

class TmuxSession {
 public:
  // Runs `script` (shell text) in a 200×50 pane; the pane stays readable after it ends.
  explicit TmuxSession(const std::string& script) {
    std::ofstream(dir_.path() + "/tmux.conf") << "set -g remain-on-exit on\nset -g history-limit 5000\n";
    std::ofstream(dir_.path() + "/run.sh") << script << "\n";
    ok_ = RunCommand(Tmux() + " -f " + dir_.path() + "/tmux.conf new-session -d -s t -x 200 -y 50 "
                     "'sh " + dir_.path() + "/run.sh' 2>&1").status == 0;
  }
  ~TmuxSession() { RunCommand(Tmux() + " kill-server >/dev/null 2>&1"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool ok() const { return ok_; }

  // The whole screen and its history, lines joined by line feeds.
  std::string Screen() const {
    return RunCommand(Tmux() + " capture-pane -p -J -t t -S - 2>/dev/null").out;
  }

  // Waits until the screen shows `text`; false after `timeout`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the file exists (the script's end marker); false after `timeout`.
  static bool WaitForFile(const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Appends everything the pane's programs write from now on, bytes as the terminal got them
  // (bells included; line feeds as the terminal's "\r\n"), to `file`.
  bool PipeTo(const std::string& file) const {
    return RunCommand(Tmux() + " pipe-pane -t t -o 'cat >> " + file + "'").status == 0;
  }

  // Types the text literally, then Enter.
  void Type(const std::string& text) const {
    RunCommand(Tmux() + " send-keys -t t -l '" + text + "'");
    RunCommand(Tmux() + " send-keys -t t Enter");
  }
  // Types the text literally, without Enter.
  void TypeOnly(const std::string& text) const {
    RunCommand(Tmux() + " send-keys -t t -l '" + text + "'");
  }
  void CtrlC() const { RunCommand(Tmux() + " send-keys -t t C-c"); }
  // End of input: Ctrl-D.
  void CtrlD() const { RunCommand(Tmux() + " send-keys -t t C-d"); }

  // The settings of the pane's terminal as `stty -a` prints them now.
  std::string TerminalSettings() const {
    const std::string tty =
        TrimNewlines(RunCommand(Tmux() + " display -p -t t '#{pane_tty}'").out);
    return RunCommand("stty -a -F " + tty).out;
  }

  // Whether `stty -a` output has echo on.
  static bool EchoOn(const std::string& settings) {
    return settings.find(" echo ") != std::string::npos ||
           settings.find("\necho ") != std::string::npos;
  }

 private:
  std::string Tmux() const { return "tmux -S " + dir_.path() + "/sock"; }

  TempDir dir_{"vimo-tmux"};
  bool ok_ = false;
};

}  // namespace testutil
