/*
 * Parses a command line against an application's table of flags and commands and runs the action
 * it selects. Global options come first, then the command word, then the command's own options and
 * arguments. Values are kept in maps from flag name to value, filled with the defaults before any
 * word is read, so a name absent from the map is an unknown flag. Requested help goes to the
 * output stream; a usage error goes to the error stream with the fitting help, and the caller gets
 * one common error value.
 */
#include "app/command_line.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "brova/base/format.h"

namespace app {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores only between digits, a base prefix counting as a digit.
bool UnderscoresOK(std::string_view s) {
  // One character of history is enough: "0x_1f" passes because the prefix counts as a digit,
  // "1__2" fails at the second underscore, and "1_" fails at the final test.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

const brova::Error& ErrParse() {
  static const brova::Error err = brova::Error::New("parse error");
  return err;
}

const brova::Error& ErrRange() {
  static const brova::Error err = brova::Error::New("value out of range");
  return err;
}

// The flag's names as help writes them, in the form the usage texts use: "-debug value, -d value".
std::string FlagNames(const Flag& f) {
  std::string out;
  for (const std::string& n : f.Names()) {
    if (!out.empty()) out += ", ";
    out += "-" + n;
    // A boolean flag doesn't take the next word, so no value is shown for it.
    if (f.kind != Flag::Kind::kBool) out += " value";
  }
  return out;
}

std::string FlagLine(const Flag& f) {
  std::string line = "   " + FlagNames(f);
  if (!f.usage.empty()) line += "  " + f.usage;
  // An integer default is shown even when it is 0; a text default only when there is one.
  if (f.kind == Flag::Kind::kInt) {
    line += brova::Sprintf("%s(default: %d)", f.usage.empty() ? "  " : " ", f.int_default);
  } else if (f.kind == Flag::Kind::kText && !f.text_default.empty()) {
    line += brova::Sprintf(" (default: %q)", f.text_default);
  }
  return line + "\n";
}

// There must be exactly one such object: CommandArgs recognizes the help flag by its address, and
// the value maps keep pointers to it.
const Flag& HelpFlag() {
  static const Flag f = Flag::Bool("help, h", "show help");
  return f;
}

const Flag& VersionFlag() {
  static const Flag f = Flag::Bool("version, v", "print the version");
  return f;
}

constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpAlias = "h";
constexpr std::string_view kHelpUsage = "Shows a list of commands or help for one command";

}  // namespace

// ---- Flags and values -----------------------------------------------------------------------

Flag Flag::Int(std::string name, std::string usage, int64_t default_value) {
  Flag f;
  f.kind = Kind::kInt;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.int_default = default_value;
  return f;
}

Flag Flag::Bool(std::string name, std::string usage) {
  Flag f;
  f.kind = Kind::kBool;
  f.name = std::move(name);
  f.usage = std::move(usage);
  return f;
}

Flag Flag::Text(std::string name, std::string usage, std::string default_value) {
  Flag f;
  f.kind = Kind::kText;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.text_default = std::move(default_value);
  return f;
}

// Splits the declared name at commas and strips spaces, so "long, l" gives "long" and "l". Empty
// parts are dropped, and an empty name gives no names at all.
std::vector<std::string> Flag::Names() const {
  std::vector<std::string> out;
  size_t start = 0;
  // The last part has no comma after it; comma is then the length, and start ends one past it,
  // which stops the loop.
  while (start <= name.size()) {
    size_t comma = name.find(',', start);
    if (comma == std::string::npos) comma = name.size();
    std::string part = name.substr(start, comma - start);
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    if (!part.empty()) out.push_back(std::move(part));
    start = comma + 1;
  }
  return out;
}

const CliContext::Value* CliContext::Find(std::string_view name) const {
  // The command's values are searched first, so a command flag hides a global flag of the same
  // name.
  for (const auto* values : {&command_values_, &global_values_}) {
    auto it = values->find(name);
    if (it != values->end()) return &it->second;
  }
  return nullptr;
}

// A declared flag that was not given yields its default; 0 is the answer for a name that was never
// declared.
int64_t CliContext::Int(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr ? v->i : 0;
}

bool CliContext::Bool(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr && v->b;
}

std::string CliContext::String(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr ? v->text : "";
}

// Tells a flag given with its default value from one that was left out.
bool CliContext::IsSet(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr && v->set;
}

// Reads an optional sign, a base prefix and digits that may be grouped by underscores. The value
// is built as an unsigned magnitude and gets its sign at the end: "0x1F" is 31, "-010" is -8 and
// "1_000" is 1000.
brova::Result<int64_t> ParseOptionInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return brova::Fail(ErrParse());
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return brova::Fail(ErrParse());
  // The underscore rule needs the prefix, which is cut off below.
  const std::string_view digits_with_prefix = s;

  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A leading zero means octal, so "08" is refused. For "0" no digits remain and the result
      // stays 0. A bare "0x" also comes here and fails at the x.
      base = 8, s.remove_prefix(1);
    }
  }

  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return brova::Fail(ErrParse());
    }
    if (d >= base) return brova::Fail(ErrParse());
    // Tests before multiplying, since a wrapped product could look like a valid number. Unlike
    // ParseDecimal, this stops at once, without looking at later characters.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return brova::Fail(ErrRange());
    n = n * base + d;
  }
  if (underscores && !UnderscoresOK(digits_with_prefix)) return brova::Fail(ErrParse());
  // The negative range reaches one further than the positive: a magnitude of 2^63 is allowed only
  // with a minus. It does not fit int64_t as a positive number, so it can't be negated below and
  // is returned as the minimum directly.
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if ((!negative && n >= kCut) || (negative && n > kCut)) {
    return brova::Fail(ErrRange());
  }
  if (negative) return n == kCut ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// Only these spellings count, compared with case: "tRUE" and "yes" are errors, not false.
brova::Result<bool> ParseOptionBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return brova::Fail(ErrParse());
}

// The one error for every usage failure. The details have been written to the error stream by
// then, so a caller needs only to recognize this value.
const brova::Error& ErrUsage() {
  static const brova::Error err = brova::Error::New("incorrect usage");
  return err;
}

// ---- The parser -----------------------------------------------------------------------------

class Parser {
 public:
  // Keeps references, so the application and both streams must outlive the parser.
  Parser(const Application& app, std::ostream& out, std::ostream& err)
      : app_(app), out_(out), err_(err) {}

  brova::Error Run(const std::vector<std::string>& args) {
    // The first argument is the program's own name; an empty list is allowed and gives no words.
    const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1,
                                         args.end());
    std::vector<const Flag*> flags;
    for (const Flag& f : app_.flags) flags.push_back(&f);
    flags.push_back(&HelpFlag());
    flags.push_back(&VersionFlag());

    CliContext ctx;
    // Must come before parsing, which accepts only names that already have an entry.
    Defaults(flags, ctx.global_values_);
    auto next = ParseFlags(words, 0, ctx.global_values_);
    if (!next) return UsageError(next.error(), nullptr);
    // Help and version end the run before the application's before hook is called, so asking for
    // them has none of its effects.
    if (IsSet(ctx.global_values_, HelpFlag())) return AppHelp(out_);
    if (IsSet(ctx.global_values_, VersionFlag())) {
      out_ << app_.name << " version " << app_.version << "\n";
      return {};
    }
    // The hook sees the global values, but no command name or arguments yet.
    if (app_.before) app_.before(ctx);

    std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(*next), words.end());
    if (!rest.empty()) {
      // Tested before the table, so a table command named "help" or "h" would never be reached.
      if (rest[0] == kHelpCommand || rest[0] == kHelpAlias) return HelpCommand(rest);
      if (const Command* c = FindCommand(rest[0])) {
        rest.erase(rest.begin());
        return RunCommand(*c, std::move(ctx), rest);
      }
    }
    // An unknown first word is not an error here: it goes to the application's own action with the
    // other words. Without such an action the run ends with no error.
    ctx.args_ = std::move(rest);
    return app_.action ? app_.action(ctx) : brova::Error();
  }

 private:
  using Values = std::map<std::string, CliContext::Value, std::less<>>;

  static bool IsSet(const Values& values, const Flag& f) {
    // One name is enough, as ParseOne writes a given value under every name of the flag. The flag
    // must have at least one name.
    auto it = values.find(f.Names().front());
    return it != values.end() && it->second.set;
  }

  const Command* FindCommand(std::string_view word) const {
    for (const Command& c : app_.commands) {
      if (c.name == word) return &c;
      if (std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) return &c;
    }
    return nullptr;
  }

  // Gives every name of every flag its entry with the default; they come to share one value
  // once one of them is given.
  static void Defaults(const std::vector<const Flag*>& flags, Values& values) {
    for (const Flag* f : flags) {
      CliContext::Value v;
      v.flag = f;
      v.i = f->int_default;
      v.text = f->text_default;
      // emplace keeps an entry that exists, so the first flag to use a name owns it. Callers list
      // their own flags before the help flag, and a command's own "h" thus wins over help's.
      for (const std::string& n : f->Names()) values.emplace(n, v);
    }
  }

  // The flag a word names ("-name", "--name", either with "=value"), or nullptr.
  static const Flag* Named(const std::string& s, const Values& values) {
    if (s.size() < 2 || s[0] != '-') return nullptr;
    std::string_view name(s);
    name.remove_prefix(s[1] == '-' ? 2 : 1);
    // With no '=' in the word, find gives npos and the whole name is kept. For "-5" the name is
    // "5", which no flag has unless one is declared so, and the word is then treated as an
    // argument.
    name = name.substr(0, name.find('='));
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.flag;
  }

  // Reads options from words[pos] on, up to the first other word or "--" (dropped, and then
  // *ended is set). Returns the position after the options.
  brova::Result<size_t> ParseFlags(const std::vector<std::string>& words, size_t pos,
                                   Values& values, bool* ended = nullptr) {
    while (pos < words.size()) {
      const std::string& s = words[pos];
      // A lone "-" is too short to be an option and ends the options like any other word.
      if (s.size() < 2 || s[0] != '-') break;
      if (s == "--") {
        if (ended != nullptr) *ended = true;
        return pos + 1;
      }
      auto next = ParseOne(words, pos, values);
      if (!next) return next;
      pos = *next;
    }
    return pos;
  }

  // Reads the option at words[pos] (and its value when that is the next word).
  brova::Result<size_t> ParseOne(const std::vector<std::string>& words, size_t pos,
                                 Values& values) {
    const std::string& s = words[pos];
    // Relies on a word of at least two characters that starts with a minus; both callers have
    // checked that.
    const size_t minuses = s[1] == '-' ? 2 : 1;
    std::string name = s.substr(minuses);
    // Refuses forms with no usable name, such as "---x" or "-=3".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return brova::Fail(brova::Errorf("bad flag syntax: %s", s));
    }
    ++pos;
    bool has_value = false;
    std::string value;
    // Only the first '=' separates, so "-name=a=b" gives the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = values.find(name);
    if (it == values.end()) {
      return brova::Fail(brova::Errorf("flag provided but not defined: -%s", name));
    }
    // Works on a copy, so a value that fails to parse leaves the stored entry as it was.
    CliContext::Value v = it->second;
    const Flag& f = *v.flag;
    if (f.kind == Flag::Kind::kBool) {
      if (has_value) {
        auto b = ParseOptionBool(value);
        if (!b) {
          return brova::Fail(
              brova::Errorf("invalid boolean value %q for -%s: %v", value, name, b.error()));
        }
        v.b = *b;
      } else {
        // The next word is not looked at: in "-l false" the word "false" stays for the caller.
        v.b = true;
      }
    } else {
      if (!has_value) {
        if (pos >= words.size()) {
          return brova::Fail(brova::Errorf("flag needs an argument: -%s", name));
        }
        // Takes the next word whatever it looks like. This is what lets "-index -3" give -3.
        value = words[pos++];
      }
      if (f.kind == Flag::Kind::kInt) {
        auto i = ParseOptionInt(value);
        if (!i) {
          return brova::Fail(
              brova::Errorf("invalid value %q for flag -%s: %v", value, name, i.error()));
        }
        v.i = *i;
      } else {
        v.text = value;
      }
    }
    v.set = true;
    // Writes the value under all names, so "-l" also answers for "long". When a flag is repeated,
    // the last one given wins.
    for (const std::string& n : f.Names()) values[n] = v;
    return pos;
  }

  // The words after a command's leading options. A command with options of its own also
  // reads them between and after its arguments ("ip 1.2.3.4 -l"); any other word there, a
  // negative number or an unknown "-x" included, stays an argument, and "--" (dropped) ends
  // the options. Commands without options get their words as they stand, so free text such
  // as a message is never taken apart.
  brova::Result<std::vector<std::string>> CommandArgs(const Command& c,
                                                      const std::vector<std::string>& words,
                                                      size_t pos, bool ended,
                                                      Values& values) {
    std::vector<std::string> args;
    // If "--" was already met among the leading options, everything after it is an argument, even
    // for a command that has flags.
    const bool interspersed = !c.flags.empty() && !ended;
    while (pos < words.size()) {
      const std::string& s = words[pos];
      if (!interspersed) {
        args.push_back(s);
        ++pos;
      } else if (s == "--") {
        args.insert(args.end(), words.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
                    words.end());
        // The help flag is left out, so "-h" after the first argument is kept as an argument. A
        // known flag with a bad value is an error, unlike an unknown flag, which is kept as a
        // word.
        break;
      } else if (const Flag* f = Named(s, values); f != nullptr && f != &HelpFlag()) {
        auto next = ParseOne(words, pos, values);
        if (!next) return brova::Fail(next.error());
        pos = *next;
      } else {
        args.push_back(s);
        ++pos;
      }
    }
    return args;
  }

  brova::Error RunCommand(const Command& c, CliContext ctx, const std::vector<std::string>& words) {
    ctx.command_ = c.name;
    if (c.skip_flag_parsing) {
      // No command value is stored on this path, so the action sees only global values and its raw
      // words.
      ctx.args_ = words;
    } else {
      std::vector<const Flag*> flags;
      for (const Flag& f : c.flags) flags.push_back(&f);
      flags.push_back(&HelpFlag());
      // Command values have a map of their own, so a global flag of the same name keeps its value.
      Defaults(flags, ctx.command_values_);
      bool ended = false;
      auto next = ParseFlags(words, 0, ctx.command_values_, &ended);
      if (!next) return UsageError(next.error(), &c);
      // Checked before the remaining words are read, so "ip -h" prints help whatever follows the
      // leading options, and the action doesn't run.
      if (IsSet(ctx.command_values_, HelpFlag())) {
        CommandHelp(c, out_);
        return {};
      }
      auto args = CommandArgs(c, words, *next, ended, ctx.command_values_);
      if (!args) return UsageError(args.error(), &c);
      ctx.args_ = *std::move(args);
    }
    return c.action ? c.action(ctx) : brova::Error();
  }

  brova::Error HelpCommand(const std::vector<std::string>& rest) {
    // rest[0] is the help word itself and rest[1] the topic; further words are ignored.
    if (rest.size() < 2) return AppHelp(out_);
    if (const Command* c = FindCommand(rest[1])) {
      CommandHelp(*c, out_);
      return {};
    }
    err_ << "No help topic for '" << rest[1] << "'\n";
    return ErrUsage();
  }

  // A null c means the error was in the global options, and the help for the whole application
  // follows the message.
  brova::Error UsageError(const brova::Error& why, const Command* c) {
    err_ << "Incorrect Usage: " << why.Message() << "\n\n";
    if (c != nullptr) {
      CommandHelp(*c, err_);
    } else {
      (void)AppHelp(err_);
    }
    return ErrUsage();
  }

  // A command's name (with its aliases) and its usage as it stands.
  static std::string Entry(const std::string& names, const std::string& usage) {
    if (usage.empty()) return names + "\n";
    // A usage that starts with a line break is a block below the names. Its closing break is added
    // only if missing, so an entry never ends in two.
    if (usage.front() == '\n') return names + usage + (usage.back() == '\n' ? "" : "\n");
    return names + "  " + usage + "\n";
  }

  static std::string NamesOf(const Command& c) {
    std::string names = c.name;
    for (const std::string& a : c.aliases) names += ", " + a;
    return names;
  }

  brova::Error AppHelp(std::ostream& os) const {
    // The text is collected first and written to the stream in one piece.
    std::ostringstream s;
    s << "NAME:\n   " << app_.name << " - " << app_.usage << "\n\n";
    s << "USAGE:\n   " << app_.name
      << " [global options] command [command options] [arguments...]\n\n";
    s << "VERSION:\n   " << app_.version << "\n\n";
    s << "COMMANDS:\n";
    for (const Command& c : app_.commands) {
      if (!c.hidden) s << Entry("   " + NamesOf(c), c.usage);
    }
    // The help command is not in the table, so its line is added by hand after the others.
    s << Entry("   " + std::string(kHelpCommand) + ", " + std::string(kHelpAlias),
               std::string(kHelpUsage));
    s << "\nGLOBAL OPTIONS:\n";
    for (const Flag& f : app_.flags) s << FlagLine(f);
    s << FlagLine(HelpFlag()) << FlagLine(VersionFlag());
    os << s.str();
    return {};
  }

  void CommandHelp(const Command& c, std::ostream& os) const {
    std::ostringstream s;
    s << "NAME:\n" << Entry("   " + app_.name + " " + NamesOf(c), c.usage);
    // Lists the command's own flags only; the help flag works for it too but is shown just in the
    // application's help.
    if (!c.flags.empty()) {
      s << "\nOPTIONS:\n";
      for (const Flag& f : c.flags) s << FlagLine(f);
    }
    os << s.str();
  }

  const Application& app_;
  std::ostream& out_;
  std::ostream& err_;
};

brova::Error Run(const Application& app, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
  // Each call has a parser of its own, so nothing carries over from one run to the next.
  return Parser(app, out, err).Run(args);
}

}  // namespace app
