// The command-line parser with recording actions: option syntax, where options end, the
// default action, hidden commands, help, version and usage errors.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks option values and whole command lines against tables of expected results. The value tests
// call the parsers directly; the others go through a Recorder, which builds one small application
// and runs it on a list of words. Run clears the streams, the recorded calls and the before flag
// first, so one Recorder serves a whole table and its accessors describe the latest run only. The
// recording actions copy what their context gave them into a Call, so an empty calls() after help,
// version or a usage error shows that none of them ran.
TEST(OptionValues, Integers) {
  struct Case {
    std::string text;
    int64_t want;  // when error is empty
    std::string error;
  };
  // The prefix chooses the base: 0x10 is 16, 0b101 is 5, and a bare leading zero means octal, so
  // 017 is 1 * 8 + 7 = 15 while 08 fails on its digit. One underscore may stand between digits or
  // after a prefix, but not first, last or doubled. Both ends of int64_t parse; one past the top
  // is an error and does not wrap.
  const std::vector<Case> cases = {
      {"5", 5, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"0", 0, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"-0x10", -16, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"0x1ffffffffffffffff", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"x", 0, "parse error"},
      {"5x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {" 1", 0, "parse error"},
  };
  for (const Case& c : cases) {
    // The quotes make the empty text and the leading space visible in a failure.
    SCOPED_TRACE("'" + c.text + "'");
    auto got = app::ParseOptionInt(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(OptionValues, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(app::ParseOptionBool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(app::ParseOptionBool(f), false) << f;
  }
  // Case matters beyond the three forms accepted above, so tRUE is refused. has_value() is checked
  // because a parsed false must not pass for a refusal.
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    EXPECT_FALSE(app::ParseOptionBool(bad).has_value()) << bad;
  }
}

// What an action saw.
struct Call {
  std::string action;
  std::vector<std::string> args;
  int64_t n = 0;
  bool l = false;
  std::string text;
  int64_t debug = 0;
  // A copy of the before flag taken while the action runs, so it proves the order and not just
  // that both ran.
  bool before_ran = false;
};

class Recorder {
 public:
  Recorder() {
    app_.name = "tool";
    app_.usage = "does things";
    app_.version = "v9";
    // One definition gives both names. The default 1 is what a table row expects when neither is
    // used.
    app_.flags = {app::Flag::Int("debug, d", "", 1)};
    // This action and the ones from Record hold the Recorder's address, so the object must stay
    // where it was built.
    app_.before = [this](const app::CliContext&) { before_ = true; };
    app_.action = Record("default");

    app::Command run;
    run.name = "run";
    run.aliases = {"r"};
    // The newlines test the layout: the command list puts this text straight after "run, r",
    // without the two spaces that precede a one-line usage, and the last newline leaves no blank
    // line there.
    run.usage = "\n     Usage: tool run [-n N] [-l]\n";
    run.flags = {app::Flag::Int("n", "how many", 0), app::Flag::Bool("long, l", "long form"),
                 app::Flag::Text("text", "a word", "none")};
    run.action = Record("run");
    app_.commands.push_back(run);

    app::Command raw;
    raw.name = "raw";
    raw.usage = "takes its words as they are";
    raw.flags = {app::Flag::Int("n", "shown in help only", 0)};
    // With this set, "-n 5 x" reaches the action as three arguments and Int("n") stays 0, although
    // the option is declared.
    raw.skip_flag_parsing = true;
    raw.action = Record("raw");
    app_.commands.push_back(raw);

    app::Command plain;
    plain.name = "plain";
    plain.hidden = true;
    plain.action = Record("plain");
    app_.commands.push_back(plain);

    app::Command secret;
    secret.name = "_secret";
    secret.hidden = true;
    secret.action = Record("_secret");
    app_.commands.push_back(secret);

    app::Command fails;
    fails.name = "fails";
    fails.usage = "always fails";
    // Records nothing, so a test sees this action only through the error it returns.
    fails.action = [](const app::CliContext&) { return brova::Error::New("it broke"); };
    app_.commands.push_back(fails);
  }

  brova::Error Run(std::vector<std::string> words) {
    // The parser gets the program's name as its first word, as in argv; callers pass only what
    // follows it.
    words.insert(words.begin(), "tool");
    out_.str("");
    err_.str("");
    calls_.clear();
    before_ = false;
    return app::Run(app_, words, out_, err_);
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  app::Action Record(std::string name) {
    return [this, name](const app::CliContext& ctx) {
      // The same names are read for every command, declared or not: an undeclared one gives 0,
      // false or an empty text. debug belongs to the application but can be read from inside a
      // command.
      calls_.push_back(Call{name, ctx.Args(), ctx.Int("n"), ctx.Bool("l"), ctx.String("text"),
                            ctx.Int("debug"), before_});
      // A default-made Error means success and tests as false.
      return brova::Error();
    };
  }

  app::Application app_;
  std::vector<Call> calls_;
  bool before_ = false;
  std::ostringstream out_, err_;
};

TEST(CommandLine, OptionsAndArguments) {
  struct Case {
    std::vector<std::string> words;
    std::string action;
    std::vector<std::string> args;
    // The defaults match the declared options, so a row names only what it changes. Fields fill in
    // order: a row that sets text must give n and l first.
    int64_t n = 0;
    bool l = false;
    std::string text = "none";
    int64_t debug = 1;
  };
  // A value option takes the next word whatever it looks like, so "-text -n" sets text to -n. A
  // Bool takes a value only after "=". When an option is repeated the last one holds: "-n 1 a -n
  // 2" ends with 2.
  const std::vector<Case> cases = {
      {{}, "default", {}},
      {{"foo", "bar"}, "default", {"foo", "bar"}},
      {{"-d", "5"}, "default", {}, 0, false, "none", 5},
      {{"-d=5", "x"}, "default", {"x"}, 0, false, "none", 5},
      {{"--debug", "0x10", "run"}, "run", {}, 0, false, "none", 16},
      {{"run", "-n", "3", "a"}, "run", {"a"}, 3},
      {{"r", "-n=3"}, "run", {}, 3},
      {{"run", "--n", "-3"}, "run", {}, -3},
      {{"run", "-l", "-n", "2"}, "run", {}, 2, true},
      {{"run", "-long=false"}, "run", {}, 0, false},
      {{"run", "-l=1", "x"}, "run", {"x"}, 0, true},
      {{"run", "-text", "-n"}, "run", {}, 0, false, "-n"},
      // A command's own options are read after and between its arguments too; other words
      // there stay arguments, and "--" (dropped) ends the options.
      {{"run", "a", "-n", "3"}, "run", {"a"}, 3},
      {{"run", "a", "-l", "b", "--n=4"}, "run", {"a", "b"}, 4, true},
      {{"run", "-n", "1", "a", "-n", "2"}, "run", {"a"}, 2},
      {{"run", "a", "-text", "-n"}, "run", {"a"}, 0, false, "-n"},
      {{"run", "a", "-1", "-x", "-", "-h"}, "run", {"a", "-1", "-x", "-", "-h"}},
      {{"run", "a", "--", "-n", "3"}, "run", {"a", "-n", "3"}},
      {{"run", "--", "-n", "3"}, "run", {"-n", "3"}},
      {{"run", "-", "-n", "5"}, "run", {"-"}, 5},
      // Without options of its own a command's words after the first stand as they are.
      {{"plain", "a", "-n", "3", "--", "-d", "-h"}, "plain", {"a", "-n", "3", "--", "-d", "-h"}},
      {{"raw", "-n", "5", "x"}, "raw", {"-n", "5", "x"}},
      {{"_secret"}, "_secret", {}},
  };
  Recorder r;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    brova::Error err = r.Run(c.words);
    ASSERT_FALSE(err) << err.Message() << "\n" << r.err();
    // Must stop the test on failure, since the next line reads the first entry.
    ASSERT_EQ(r.calls().size(), 1u);
    const Call& got = r.calls()[0];
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.n, c.n);
    EXPECT_EQ(got.l, c.l);
    // Only run declares text, so the row's default "none" applies to run alone.
    EXPECT_EQ(got.text, c.action == "run" ? c.text : "");
    EXPECT_EQ(got.debug, c.debug);
    EXPECT_TRUE(got.before_ran);
  }
}

TEST(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string why;
    std::string help;  // a line of the help that follows
  };
  // The message names the option as it was typed, -d or -debug. An application option is not known
  // after the command's name, so "run -debug 5" fails.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x", "GLOBAL OPTIONS:"},
      {{"-d", "x", "run"}, "invalid value \"x\" for flag -d: parse error", "GLOBAL OPTIONS:"},
      {{"-debug"}, "flag needs an argument: -debug", "GLOBAL OPTIONS:"},
      {{"-d", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -d: value out of range", "USAGE:"},
      {{"---d"}, "bad flag syntax: ---d", "USAGE:"},
      {{"run", "-n", "x"}, "invalid value \"x\" for flag -n: parse error", "-n value  how many"},
      {{"run", "-l=maybe"}, "invalid boolean value \"maybe\" for -l: parse error", "OPTIONS:"},
      {{"run", "a", "-n", "x"}, "invalid value \"x\" for flag -n: parse error", "OPTIONS:"},
      {{"run", "a", "-n"}, "flag needs an argument: -n", "OPTIONS:"},
      {{"run", "-debug", "5"}, "flag provided but not defined: -debug", "OPTIONS:"},
      {{"help", "nothing"}, "", ""},
  };
  Recorder r;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    brova::Error err = r.Run(c.words);
    EXPECT_TRUE(err.Is(app::ErrUsage())) << err.Message();
    EXPECT_TRUE(r.calls().empty());
    EXPECT_EQ(r.out(), "");
    // An empty why marks the row without the "Incorrect Usage" heading; its message is checked
    // after the loop.
    if (!c.why.empty()) {
      EXPECT_TRUE(r.err().starts_with("Incorrect Usage: " + c.why + "\n\n")) << r.err();
      EXPECT_NE(r.err().find(c.help), std::string::npos) << r.err();
    }
  }
  // err() still holds the output of the last row, so the "help nothing" row must stay last.
  EXPECT_EQ(r.err(), "No help topic for 'nothing'\n");
}

TEST(CommandLine, ActionErrorsComeBack) {
  Recorder r;
  brova::Error err = r.Run({"fails"});
  EXPECT_EQ(err.Message(), "it broke");
  // A caller can tell a failed action from a mistyped command line by this test.
  EXPECT_FALSE(err.Is(app::ErrUsage()));
}

TEST(CommandLine, HelpAndVersion) {
  Recorder r;
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"help"}, {"h"}, {"-h"}, {"--help"}, {"-d", "5", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    ASSERT_FALSE(r.Run(words));
    EXPECT_TRUE(r.calls().empty());
    // One text fits all the rows: after "-d 5" the help still shows the declared default 1, not
    // the value just given.
    EXPECT_EQ(r.out(),
              "NAME:\n   tool - does things\n\n"
              "USAGE:\n   tool [global options] command [command options] [arguments...]\n\n"
              "VERSION:\n   v9\n\n"
              "COMMANDS:\n"
              "   run, r\n     Usage: tool run [-n N] [-l]\n"
              "   raw  takes its words as they are\n"
              "   fails  always fails\n"
              "   help, h  Shows a list of commands or help for one command\n\n"
              "GLOBAL OPTIONS:\n"
              "   -debug value, -d value  (default: 1)\n"
              "   -help, -h  show help\n"
              "   -version, -v  print the version\n");
  }

  // A number's default is printed bare and a text's in quotes; a Bool shows neither a value word
  // nor a default. Asking through the alias r gives the same text.
  const std::string run_help =
      "NAME:\n   tool run, r\n     Usage: tool run [-n N] [-l]\n\n"
      "OPTIONS:\n"
      "   -n value  how many (default: 0)\n"
      "   -long, -l  long form\n"
      "   -text value  a word (default: \"none\")\n";
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"help", "run"}, {"run", "-h"}, {"r", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    ASSERT_FALSE(r.Run(words));
    EXPECT_TRUE(r.calls().empty());
    EXPECT_EQ(r.out(), run_help);
  }
  // Hidden commands have help, though no list shows them.
  ASSERT_FALSE(r.Run({"help", "_secret"}));
  // Without a usage text and options, only the name section is left.
  EXPECT_EQ(r.out(), "NAME:\n   tool _secret\n");

  for (const char* v : {"-v", "--version"}) {
    ASSERT_FALSE(r.Run({v}));
    EXPECT_EQ(r.out(), "tool version v9\n");
    EXPECT_TRUE(r.calls().empty());
  }
}

}  // namespace
