// The process entry: time zone, desktop hand-over, the command-line application, and the
// exit status.
//
// Exit status: 0 when the desktop launcher took the start or the application returned no
// error; 1 for a command line that does not parse, a returned error (its fatal line reaches
// standard error whatever the debug level) or a fatal line; -1 after a formatted fatal line.
//
// Main runs on the process's first task before any other exists: it sets TZ and the
// environment, which is safe only then.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "pellan/main_app.h"

namespace pellan {

// What the entry calls; the program's own are DefaultEntry()'s, tests bring theirs.
struct Entry {
  // Waits for an earlier node after a self-update's hand-over.
  std::function<void()> desk_await_old;
  // True when the desktop launcher took the start (it then did all of it).
  std::function<bool(const std::vector<std::string>& args)> desk_launch;
  MainActions actions;
  // Appended after main's six commands.
  std::vector<app::Command> views;
};

// The program's own: the desk page wait, a launcher that takes no start yet, main's actions
// and the views.
Entry DefaultEntry();

// Makes UTC the process's time zone (TZ=UTC, inherited by children).
void UseUTC();

// The steps of the entry on args (program name first). Returns the exit status, or ends the
// process with a fatal line when the application returns an error.
int Main(const std::vector<std::string>& args, const Entry& entry);

// main(): the program set-up, then Main with DefaultEntry().
int ProcessMain(int argc, char** argv);

}  // namespace pellan
