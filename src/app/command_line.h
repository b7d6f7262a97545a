// The command-line parser: an application record with global options, a before-hook, a
// default action and a table of commands, each with its options and its action.
//
//   app::Application a;
//   a.name = "vimo";
//   a.flags = {app::Flag::Int("debug, d", "", 1)};
//   a.commands.push_back({.name = "server", .flags = {app::Flag::Text("dn", "…", "")},
//                         .action = RunFullNode});
//   brova::Error err = app::Run(a, args, std::cout, std::cerr);
//
// Options are read up to the first word that is no option, or up to "--" (which is dropped):
// "-name value", "--name value", "-name=value"; a boolean takes "-name" or "-name=true|false".
// Integers are read with the prefixes 0x, 0o and 0b, a leading 0 for octal, and underscores
// between digits. After the global options, a word that names a command runs it; any other
// word (or none) runs the default action with every remaining word as its arguments. A
// command with options of its own reads them after its arguments too ("ip 1.2.3.4 -l"); other
// words there stay arguments, and "--" ends them. A command without options gets every word
// after its leading options as it stands, and one marked skip_flag_parsing its raw arguments.
//
// Built in: the command "help, h" ("help" lists the visible commands, "help <command>" shows
// one), the global options "-h/--help" and "-v/--version", and "-h/--help" on every command.
// Hidden commands run and have help, but are not listed.
//
// A parser run only reads the application record; one record may be run by several tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"

namespace app {

// An option of a command or of the application.
struct Flag {
  enum class Kind { kInt, kBool, kText };

  Kind kind = Kind::kInt;
  // The names separated by ", ": "long, l" is written -long or -l.
  std::string name;
  std::string usage;
  int64_t int_default = 0;
  std::string text_default;

  static Flag Int(std::string name, std::string usage, int64_t default_value);
  static Flag Bool(std::string name, std::string usage);
  static Flag Text(std::string name, std::string usage, std::string default_value);

  std::vector<std::string> Names() const;
};

// What an action sees: its command's arguments and the values of the options.
class CliContext {
 public:
  // The words after the command's options (all of them for skip_flag_parsing).
  const std::vector<std::string>& Args() const { return args_; }
  // The command that runs; "" for the default action.
  const std::string& CommandName() const { return command_; }

  // The value of an option of the command, else of the application, by any of its names:
  // as given, else its default. An option nobody declared reads as 0, false or "".
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::string String(std::string_view name) const;
  // True when the option was given on the command line.
  bool IsSet(std::string_view name) const;

 private:
  friend class Parser;
  struct Value {
    const Flag* flag = nullptr;
    bool set = false;
    int64_t i = 0;
    bool b = false;
    std::string text;
  };
  const Value* Find(std::string_view name) const;

  std::string command_;
  std::vector<std::string> args_;
  std::map<std::string, Value, std::less<>> command_values_;
  std::map<std::string, Value, std::less<>> global_values_;
};

using Action = std::function<brova::Error(const CliContext&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  // Shown by help as it stands.
  std::string usage;
  std::vector<Flag> flags;
  Action action;
  bool skip_flag_parsing = false;
  bool hidden = false;
};

struct Application {
  std::string name;
  std::string usage;  // one line
  std::string version;
  Action action;  // the default action
  std::vector<Flag> flags;  // global options
  // Runs after the global options are read, before any action (not for help or version).
  std::function<void(const CliContext&)> before;
  std::vector<Command> commands;
};

// The error Run returns after it printed a usage message on the error stream: the caller
// ends with status 1 and prints nothing more.
const brova::Error& ErrUsage();

// Runs the application on args (the program name first). Help and version go to out, usage
// messages to err. Returns the action's error, ErrUsage() for a command line that does not
// parse, or no error.
brova::Error Run(const Application& app, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);

// The integer text as an option reads it: sign, base prefix (0x, 0o, 0b, or 0 for octal),
// underscores between digits. Errors: "parse error", "value out of range".
brova::Result<int64_t> ParseOptionInt(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false forms; else "parse error".
brova::Result<bool> ParseOptionBool(std::string_view text);

}  // namespace app
