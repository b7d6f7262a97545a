// The prompt that narrows a short key, on a real terminal (tmux): a key that names several
// nodes lists them and asks for more; what is typed is asked again, Enter alone cancels.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/records.h"
#include "app/wallet_view.h"
#include "brova/base/json.h"
#include "testing/outside_tool.h"
#include "testing/tmux_session.h"
#include "views_fixture.h"

namespace {

// Runs the wallet view in a tmux terminal against a fixture node whose reply depends on the key
// asked for. The key 82 brings an error with two matches, and so the prompt; another key brings
// one wallet at height 171. The tests type an answer, wait for the exit status on the screen, then
// check the text and the requests the node received.
class Prompt : public viewtest::Views {
 protected:
  void SetUp() override {
    node_.AnswerEach<api::PayRequest, api::PayReply>(
        [](const api::PayRequest& r) -> std::optional<api::PayReply> {
          api::PayReply reply;
          reply.Latest = 171;
          if (r.Target == "82") {
            reply.Error = "82 names several nodes";
            reply.Matches = {"82ab_00c9", "82cd_0011"};
            return reply;
          }
          reply.PK = "82ab0000000000000000000000c9";
          reply.Short = "82_c9";
          reply.View = brova::json::Encode(app::PayView{});
          return reply;
        });
  }
  std::string Script(const std::string& args) const {
    // The echo turns the exit status into text a test can wait for; the sleep keeps the session
    // open so that its screen can still be read.
    return VimoCommand() + " " + args + "; echo \"status $?\"; touch " + home_.path() +
           "/done; exec sleep 600";
  }
  size_t Asked() const {
    size_t n = 0;
    for (const auto& r : node_.Received()) n += r.path == testutil::FixtureNode::PathOf<api::PayRequest>() ? 1 : 0;
    return n;
  }
};

TEST_F(Prompt, MoreOfTheKeyIsAskedAgain) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("tmux"));
  testutil::TmuxSession term(Script("wallet 82"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("(prefix, or prefix_suffix; Enter to cancel): ")) << term.Screen();
  EXPECT_NE(term.Screen().find("82 names several nodes:\n  82ab_00c9\n  82cd_0011\n"),
            std::string::npos)
      << term.Screen();
  // The spaces around the key are trimmed before it is sent: the node receives 82ab.
  term.Type(" 82ab ");
  ASSERT_TRUE(term.WaitFor("status 0")) << term.Screen();
  EXPECT_NE(term.Screen().find("82_c9 (82ab0000) at H_171\n"), std::string::npos)
      << term.Screen();
  EXPECT_EQ(node_.Last<api::PayRequest>().Target, "82ab");
  // One request for 82, one for 82ab.
  EXPECT_EQ(Asked(), 2u);
}

TEST_F(Prompt, EnterCancels) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("tmux"));
  testutil::TmuxSession term(Script("wallet 82"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("Enter to cancel): ")) << term.Screen();
  term.Type("");
  // Cancelling counts as success, and no second request follows.
  ASSERT_TRUE(term.WaitFor("status 0")) << term.Screen();
  EXPECT_EQ(term.Screen().find("at H_171"), std::string::npos) << term.Screen();
  EXPECT_EQ(Asked(), 1u);
}

}  // namespace
