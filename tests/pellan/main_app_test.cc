// The program's application with recording actions: argument reordering, the debug level
// the before-hook sets, main's commands and options, and the entry's exit statuses.
#include "pellan/main_app.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/cmds.h"
#include "brova/log/log.h"
#include "pellan/main_entry.h"

namespace {

using Words = std::vector<std::string>;

// AnyOrder works on the whole argument vector, the program's name included, and the name stays
// first in each case. An empty vector comes back empty, so the function has to cope without a
// first word.
TEST(AnyOrder, MovesTheDebugOptionFrontAndTheDomainOptionBack) {
  struct Case {
    Words in, out;
  };
  // The debug option takes the word after it as its value, whatever that word looks like. In
  // {"vimo", "client", "--debug", "-dn"} the value is "-dn", so both words go to the front
  // together and no domain option is left to move back. In {"vimo", "wq", "-d", "5", "-index",
  // "3"} the pair "-d", "5" moves, while "-index", "3" stays behind its command. The "=" forms are
  // one word and move alone; words after "--" keep their places, and repeated debug options keep
  // their order.
  const std::vector<Case> cases = {
      {{"vimo"}, {"vimo"}},
      {{}, {}},
      {{"vimo", "client", "-d", "5"}, {"vimo", "-d", "5", "client"}},
      {{"vimo", "wq", "-d", "5", "-index", "3"}, {"vimo", "-d", "5", "wq", "-index", "3"}},
      {{"vimo", "-dn", "NAME", "server"}, {"vimo", "server", "-dn", "NAME"}},
      {{"vimo", "--dn=NAME", "server"}, {"vimo", "server", "--dn=NAME"}},
      {{"vimo", "-d=7", "block"}, {"vimo", "-d=7", "block"}},
      {{"vimo", "block", "-d=7"}, {"vimo", "-d=7", "block"}},
      {{"vimo", "-debug", "client"}, {"vimo", "-debug", "client"}},
      {{"vimo", "client", "--debug", "-dn"}, {"vimo", "--debug", "-dn", "client"}},
      {{"vimo", "client", "-d"}, {"vimo", "-d", "client"}},
      {{"vimo", "server", "-dn", "x", "-d", "5"}, {"vimo", "-d", "5", "server", "-dn", "x"}},
      {{"vimo", "--", "-x", "-dd", "d"}, {"vimo", "--", "-x", "-dd", "d"}},
      {{"vimo", "-d", "1", "-d", "2", "b"}, {"vimo", "-d", "1", "-d", "2", "b"}},
  };
  for (const Case& c : cases) {
    // The input is printed on a mismatch, since the two compared vectors alone do not tell which
    // case failed.
    EXPECT_EQ(pellan::AnyOrder(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(QuietBelow5, HidesEverythingBelowTheNodesLevel) {
  // The threshold is 5 itself: 4 still becomes -100, while 5 and above pass through unchanged.
  // Zero and negative levels collapse to the same -100.
  for (int64_t d : {-3, 0, 1, 4}) EXPECT_EQ(pellan::QuietBelow5(d), -100) << d;
  for (int64_t d : {5, 6, 16}) EXPECT_EQ(pellan::QuietBelow5(d), d) << d;
}

TEST(NarrowBuild, IsRefused) {
  // An Error converts to true when it holds a failure, so the 64-bit case below passes by
  // returning an empty one.
  EXPECT_EQ(pellan::RefuseNarrowBuild(32).Message(), "Vimo cannot run when built in 32-bit mode");
  EXPECT_FALSE(pellan::RefuseNarrowBuild(64));
}

// Main's application with actions that record which ran, with what.
class MainApp : public testing::Test {
 protected:
  // One entry per action call, filled from the context while the action runs, so the values can
  // still be checked after the application is gone.
  struct Ran {
    std::string action;
    Words args;
    std::string dn, host, description;
    int visible = 0;  // the framework log's level when the action ran
  };

  // The log's level and time setting belong to the process, not to the fixture. A run without a
  // debug option leaves the level at -100, which would silence the log in the tests that follow.
  void TearDown() override {
    brova::log::SetDebugVisible(1);
    brova::log::SetShowTime(false);
  }

  // The returned action holds this fixture's address and appends to ran_, so it must not be called
  // after the fixture ends; the name is captured by value because the parameter is gone by then.
  // It returns an empty Error, which lets the run count as successful.
  app::Action Record(std::string name) {
    return [this, name](const app::CliContext& ctx) {
      ran_.push_back(Ran{name, ctx.Args(), ctx.String("dn"), ctx.String("host"),
                         ctx.String("description"), brova::log::DebugVisible()});
      return brova::Error();
    };
  }

  // Each action records a different name, so a command wired to the wrong action shows up as a
  // mismatch in Ran::action.
  pellan::MainActions Actions() {
    pellan::MainActions a;
    a.run_node = Record("runNode");
    a.keypair = Record("keypair");
    a.restore = Record("restore");
    a.encrypt_key = Record("encryptKey");
    a.check_key = Record("checkKey");
    a.run_full_node = Record("runFullNode");
    return a;
  }

  // The command line as main runs it: reordered first.
  brova::Error Run(Words words) {
    // Callers pass just the words after the program's name; AnyOrder and the parser both expect
    // that name in front.
    words.insert(words.begin(), "vimo");
    // A test may call Run many times, and each check is about the latest call alone: leftovers
    // would break the check for exactly one recorded action and mix the outputs.
    ran_.clear();
    out_.str("");
    err_.str("");
    const app::Application a = pellan::BuildApplication(Actions(), app::Cmds());
    return app::Run(a, pellan::AnyOrder(words), out_, err_);
  }

  std::vector<Ran> ran_;
  std::ostringstream out_, err_;
};

TEST_F(MainApp, CommandsAndTheDebugLevel) {
  struct Case {
    Words words;
    std::string action;
    int visible;
    Words args = {};
    std::string dn = "";
  };
  // The level has gone through the rule tested above: "-d 4" arrives as -100 and "-d 5" as 5.
  // Values may be hexadecimal, so "0x10" gives 16. An unknown word such as "foo" is not an error:
  // it reaches runNode as an argument, whereas "client" is taken as a command and leaves the
  // arguments empty. "-dn" given ahead of "server" works because AnyOrder moves it behind the
  // command that owns it.
  const std::vector<Case> cases = {
      {{}, "runNode", -100},
      {{"-d", "5"}, "runNode", 5},
      {{"foo"}, "runNode", -100, {"foo"}},
      {{"client"}, "runNode", -100},
      {{"client", "-d", "5"}, "runNode", 5},
      {{"-d", "4", "client"}, "runNode", -100},
      {{"-d", "0x10", "client"}, "runNode", 16},
      {{"--debug=6", "restore", "backup.txt"}, "restore", 6, {"backup.txt"}},
      {{"keypair"}, "keypair", -100},
      {{"encrypt"}, "encryptKey", -100},
      {{"checkkey"}, "checkKey", -100},
      {{"server"}, "runFullNode", -100},
      {{"-dn", "node.example.org", "server", "-d", "5"}, "runFullNode", 5, {}, "node.example.org"},
      {{"server", "--dn=x.org"}, "runFullNode", -100, {}, "x.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    brova::Error err = Run(c.words);
    ASSERT_FALSE(err) << err.Message() << "\n" << err_.str();
    // Asserted, not just expected: the checks below index ran_[0], which is invalid when no action
    // ran.
    ASSERT_EQ(ran_.size(), 1u);
    EXPECT_EQ(ran_[0].action, c.action);
    EXPECT_EQ(ran_[0].visible, c.visible);
    EXPECT_EQ(ran_[0].args, c.args);
    EXPECT_EQ(ran_[0].dn, c.dn);
    // keypair's extra option names belong to no command: always empty.
    EXPECT_EQ(ran_[0].host, "");
    EXPECT_EQ(ran_[0].description, "");
  }
}

TEST_F(MainApp, BadOptionsAreUsageErrors) {
  // "-debug" swallows "client" as its value, which is no number; "x" fails the same way. "-x" is
  // unknown to client, and keypair does not accept "-host".
  for (const Words& words : std::vector<Words>{{"-debug", "client"},
                                               {"-d", "x", "client"},
                                               {"client", "-x"},
                                               {"keypair", "-host", "h"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    EXPECT_TRUE(Run(words).Is(app::ErrUsage()));
    // The failure has to come from parsing, before an action could have had an effect.
    EXPECT_TRUE(ran_.empty());
    EXPECT_TRUE(err_.str().starts_with("Incorrect Usage: ")) << err_.str();
  }
}

TEST_F(MainApp, HiddenCommandsAreNotListed) {
  ASSERT_FALSE(Run({"help"}));
  const std::string help = out_.str();
  // The line breaks on both sides pin the name as a full line of its own, so a longer name or a
  // mention inside other text does not match.
  for (const char* shown : {"\n   keypair\n", "\n   restore\n", "\n   encrypt\n",
                            "\n   checkkey\n", "\n   server\n"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  // No closing line break here: a listing of client with more text behind it must be caught as
  // well.
  EXPECT_EQ(help.find("\n   client"), std::string::npos);
  EXPECT_EQ(help.find("_watch"), std::string::npos);
}

TEST_F(MainApp, NotBuiltActionsSaySo) {
  // Every view of the table is built now: one that is not yet comes in as a view would.
  app::Command later;
  later.name = "later";
  later.action = pellan::NotBuilt("later");
  const app::Application a = pellan::BuildApplication(pellan::DefaultMainActions(), {later});
  EXPECT_EQ(app::Run(a, {"vimo", "later"}, out_, err_).Message(),
            "later: not built yet in this program");
  brova::log::SetDebugVisible(1);
}

// The entry's steps around the application.
pellan::Entry TestEntry(bool launched, std::vector<std::string>* steps, app::Action node) {
  pellan::Entry e;
  // The list is the caller's; it has to outlive the entry, as both desk steps keep the bare
  // pointer.
  e.desk_await_old = [steps] { steps->push_back("await"); };
  e.desk_launch = [steps, launched](const Words& args) {
    steps->push_back("launch " + testing::PrintToString(args));
    // This answer decides the path in Main: true ends the start there, false goes on to the
    // application.
    return launched;
  };
  e.actions = pellan::DefaultMainActions();
  // The defaults are filled in first, then run_node alone is replaced; the other order would
  // overwrite the test's node.
  e.actions.run_node = std::move(node);
  return e;
}

TEST_F(MainApp, EntryStepsAndExitStatuses) {
  std::vector<std::string> steps;
  bool ran = false;
  auto node = [&](const app::CliContext&) {
    ran = true;
    return brova::Error();
  };
  // A desktop start ends at once with 0.
  EXPECT_EQ(pellan::Main({"vimo"}, TestEntry(true, &steps, node)), 0);
  EXPECT_FALSE(ran);
  // The order counts: waiting for the old instance comes before the launch, and the launch gets
  // the full argument list with the program's name.
  EXPECT_EQ(steps, (std::vector<std::string>{"await", "launch { \"vimo\" }"}));
  // The zone is in place even on the path that the launch cut short. EXPECT_STREQ accepts a null
  // pointer, so an unset variable fails the check without crashing the test.
  EXPECT_STREQ(::getenv("TZ"), "UTC");

  // Now the launch declines, so the same call goes on to the application, and an action without an
  // error gives status 0.
  EXPECT_EQ(pellan::Main({"vimo", "client"}, TestEntry(false, &steps, node)), 0);
  EXPECT_TRUE(ran);
  // A command line that does not parse: 1, and nothing runs.
  ran = false;
  EXPECT_EQ(pellan::Main({"vimo", "-d", "x", "client"}, TestEntry(false, &steps, node)), 1);
  EXPECT_FALSE(ran);
}

TEST(MainEntryDeathTest, AnActionsErrorEndsWithItsFatalLineAtTheDefaultLevel) {
  // In this style the child starts the test program afresh and runs just this test, which avoids
  // forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> steps;
  auto fails = [](const app::CliContext&) { return brova::Error::New("the key is gone"); };
  // The call runs in a child process, so its exit does not end the test run. The text is matched
  // against the child's standard error: without "-d" the level is -100, and the fatal line still
  // has to appear.
  EXPECT_EXIT(pellan::Main({"vimo", "client"}, TestEntry(false, &steps, fails)),
              testing::ExitedWithCode(1), "the key is gone");
}

}  // namespace
