// The duplicate-run guard over real sessions on loopback. The connector is a full server's own
// session server; the test plays the client processes of one fixture key, dialling it twice
// and answering its "alive" as the older process would (or would not). The client's side is
// the guard of a service with its own key: which "dup" frames it takes, and, in a child
// process, what an accepted one leaves behind.
#include "service/peers/dup_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/state_files.h"
#include "service/core/registries.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/rows/node_topology.h"
#include "service/row_test_util.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "utils/short_form.h"

namespace {

using namespace std::chrono_literals;
using service::runMsg;
using service::SessionPtr;

// Fixture key n sits at index 5900 + n. The highest n used here is 99, that is 5999, so the keys
// stay clear of the range from 6000 that the go-online tests use.
std::shared_ptr<const utils::BlsSign> KeyOf(uint64_t n) { return sesstest::Key(5900 + n); }

// The cast is to a reference, so a topology of another type throws instead of handing back a null
// guard.
service::DupGuard& GuardOf(service::Service& s) {
  return dynamic_cast<service::NodeTopology&>(*s.topology).dupGuard();
}

// A fatal assertion in a void helper leaves only the helper. The calling test goes on, with the
// failure recorded.
void Send(const SessionPtr& sess, const std::string& text) {
  ASSERT_FALSE(sess->Send(brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()),
                                          text.size()),
                          5s));
}

// The next frame within `wait`, decoded; none on a time-out.
std::optional<runMsg> Next(const SessionPtr& sess, std::chrono::milliseconds wait) {
  // Any receive error counts as no frame, so a session that was closed reads the same as one that
  // stayed silent.
  brova::Result<brova::Bytes> f = sess->Recv(wait);
  if (!f) return std::nullopt;
  brova::Result<runMsg> m = brova::json::Decode<runMsg>(std::string(f->begin(), f->end()));
  // A frame that arrives but does not decode fails the test here. Otherwise it would pass for
  // silence in the checks that expect no frame.
  EXPECT_TRUE(m) << std::string(f->begin(), f->end());
  return m ? std::optional<runMsg>(*m) : std::nullopt;
}

// The signature covers the challenge and the run ID together, so a proof made for one pair does
// not hold when either of them is swapped.
std::string Proof(const utils::BlsSign& key, const std::string& chal, const std::string& run) {
  return brova::HexEncode(*key.Sign(service::aliveDigest(chal, run)));
}

// A "dup" frame for `chal` and `run`, its proof by `key`.
std::string DupFrame(const utils::BlsSign& key, const std::string& chal, const std::string& run,
                     std::string sig = "") {
  runMsg m;
  m.Type = "dup";
  m.Run = run;
  m.Chal = chal;
  // An empty `sig` stands for a genuine proof; any other text goes into the frame unchanged. The
  // address, height and connector set below come back word for word in the notices the tests
  // expect.
  m.Sig = sig.empty() ? Proof(key, chal, run) : sig;
  m.Addr = "198.18.0.7:40001";
  m.H = 812;
  m.Via = "ab12cd";
  return brova::json::Encode(m);
}

// The view does not copy, so the string must outlive it. A temporary passed within a call lives
// until that call's full expression ends.
brova::ByteView Bytes(const std::string& s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class DupGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, /*full=*/true);
    ASSERT_TRUE(s_);
    bound_ = s_->tcp.addresses();
    ASSERT_FALSE(bound_.empty());
  }
  // Calling this twice with one key gives two sessions of the same DID, which is the situation the
  // guard looks for. The failure is non-fatal because a function that returns a value cannot use
  // the fatal macros; callers check for null.
  SessionPtr Dial(const std::shared_ptr<const utils::BlsSign>& key) {
    auto sess = service::net::Dial(key->DID(), bound_[0], 5s, s_->NodeID(), sesstest::KeysOf(key));
    EXPECT_TRUE(sess) << sess.error().Message();
    return sess ? *sess : nullptr;
  }
  // A session the connector has registered as the key's centre session (its whoami answered).
  SessionPtr Registered(const std::shared_ptr<const utils::BlsSign>& key, const std::string& run) {
    SessionPtr sess = Dial(key);
    if (!sess) return nullptr;
    Send(sess, R"({"type":"whoami","nonce":")" + std::string(32, 'e') + R"("})");
    // Reading the reply shows that the connector has handled the whoami, and takes it off the
    // session, so the next frame a test reads there is the probe.
    EXPECT_TRUE(sess->Recv(5s));
    // This challenge differs from those the newer sessions send, so a probe carrying "c-old" would
    // be noticed.
    Send(sess, R"({"type":"run","run":")" + run + R"(","chal":"c-old"})");
    return sess;
  }

  // Members are destroyed in reverse order, so this fixture lets go of the service before the keys
  // and the home folder.
  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<service::Service> s_;
  std::vector<std::string> bound_;
};

TEST_F(DupGuardTest, TheConnectorProbesTheOlderSessionAndPassesOnlyAProofFromAnotherRun) {
  enum class Answer { kProof, kNewerRun, kOtherKey, kNotHex, kOtherChal };
  struct Case {
    std::string name;
    Answer answer;
    bool dup;
  };
  const std::vector<Case> cases = {
      {"the older run's proof", Answer::kProof, true},
      {"the newer run's own run ID", Answer::kNewerRun, false},
      {"signed by another key", Answer::kOtherKey, false},
      {"a signature that is not hex", Answer::kNotHex, false},
      {"an answer to another challenge (the probe times out)", Answer::kOtherChal, false},
  };
  const auto other = KeyOf(99);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own key, so a session left from one case cannot count as the older run of
    // the next.
    const auto key = KeyOf(i);
    const std::string oldRun(32, 'a'), newRun(32, 'b');
    const std::string chal = "chal-" + std::to_string(i);
    SessionPtr older = Registered(key, oldRun);
    ASSERT_TRUE(older);
    SessionPtr newer = Dial(key);
    ASSERT_TRUE(newer);
    Send(newer, R"({"type":"run","run":")" + newRun + R"(","chal":")" + chal + R"("})");

    std::optional<runMsg> alive = Next(older, 5s);
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->Type, "alive");
    EXPECT_EQ(alive->Chal, chal);
    // The probe carries the challenge alone; the run ID and the signature have to come from the
    // older process.
    EXPECT_TRUE(alive->Run.empty() && alive->Sig.empty());

    if (c.answer == Answer::kOtherChal) {
      // The client says "run" again while its probe waits: no second probe.
      Send(newer, R"({"type":"run","run":")" + newRun + R"(","chal":")" + chal + R"(-again"})");
    }
    runMsg resp;
    resp.Type = "alive_resp";
    // In the newer-run case the signature is genuine for the run ID it names, so only the
    // comparison of run IDs can refuse it.
    resp.Run = c.answer == Answer::kNewerRun ? newRun : oldRun;
    // In case 4 the challenge is "chal-4" and the answer names "chal-4x", while its signature
    // still covers "chal-4".
    resp.Chal = c.answer == Answer::kOtherChal ? chal + "x" : chal;
    // "zz" replaces the first two hex digits, so the length stays right and only the digits are
    // wrong.
    resp.Sig = c.answer == Answer::kNotHex   ? "zz" + Proof(*key, chal, resp.Run).substr(2)
               : c.answer == Answer::kOtherKey ? Proof(*other, chal, resp.Run)
                                               : Proof(*key, chal, resp.Run);
    Send(older, brova::json::Encode(resp));

    // An answer that matches no challenge leaves the probe waiting, so this case listens longer,
    // to catch a "dup" sent as late as the time-out.
    std::optional<runMsg> dup =
        Next(newer, c.answer == Answer::kOtherChal ? std::chrono::milliseconds(6500) : 1500ms);
    if (c.dup) {
      ASSERT_TRUE(dup);
      EXPECT_EQ(dup->Type, "dup");
      EXPECT_EQ(dup->Run, oldRun);
      // The connector forwards the signature unchanged, so the client can check it itself. The
      // address is the older session's, while the height and the short ID are the connector's own.
      EXPECT_EQ(dup->Sig, resp.Sig);
      EXPECT_EQ(dup->Chal, chal);
      EXPECT_EQ(dup->Addr, older->LocalAddr());
      EXPECT_EQ(dup->H, s_->tipH());
      EXPECT_EQ(dup->Via, utils::Short(s_->NodeID()));
    } else {
      // The message is built only when the check fails, so `dup` is dereferenced only when it
      // holds a frame.
      EXPECT_FALSE(dup) << dup->Type;
    }
    EXPECT_TRUE(nettest::Eventually([&] { return GuardOf(*s_).probesWaiting() == 0; }));
    if (c.answer == Answer::kOtherChal) {
      // The repeated "run" had its own challenge. A second probe merely held back until the first
      // one ended would show up here.
      EXPECT_FALSE(Next(older, 300ms));
    }
    older->Close();
    newer->Close();
  }
  // Every ended session's run ID went with it.
  EXPECT_TRUE(nettest::Eventually([&] { return GuardOf(*s_).runsHeld() == 0; }));
}

TEST_F(DupGuardTest, NoProbeForTheSameRunOrABadRunFrame) {
  const auto key = KeyOf(20);
  service::DupGuard& guard = GuardOf(*s_);
  // This process plays the client: its guard's sendRun sends its own run ID each time.
  SessionPtr older = Dial(key);
  ASSERT_TRUE(older);
  Send(older, R"({"type":"whoami","nonce":")" + std::string(32, 'e') + R"("})");
  ASSERT_TRUE(older->Recv(5s));
  guard.sendRun(older);
  // The older run must be on record before the bad frames go out, or the count of 1 checked after
  // them would prove nothing.
  ASSERT_TRUE(nettest::Eventually([&] { return guard.runsHeld() == 1; }));

  SessionPtr newer = Dial(key);
  ASSERT_TRUE(newer);
  // Frames that are no "run" to take: nothing is recorded, nothing probed.
  // (A frame that is not JSON at all ends the session in the session loop itself.)
  for (const std::string& bad : {std::string(R"({"type":"run","run":5,"chal":"c"})"),
                                 std::string(R"({"type":"run","chal":"c"})"),
                                 std::string(R"({"type":"run","run":"r","chal":""})")}) {
    // In turn: a run ID of the wrong JSON type, no run ID at all, and an empty challenge.
    Send(newer, bad);
  }
  // A refused frame gives no signal to wait for, hence the fixed pause. The one run still held is
  // the older session's.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(guard.runsHeld(), 1u);
  // The client dialled again: the same run ID, so no "alive" reaches the older session.
  guard.sendRun(newer);
  // Runs are counted per session, not per distinct ID: both sessions carry the same one. Reaching
  // 2 also shows that the refused frames left the newer session usable.
  ASSERT_TRUE(nettest::Eventually([&] { return guard.runsHeld() == 2; }));
  EXPECT_FALSE(Next(older, 1500ms));
  EXPECT_EQ(guard.probesWaiting(), 0u);
  older->Close();
  newer->Close();
  EXPECT_TRUE(nettest::Eventually([&] { return guard.runsHeld() == 0; }));
}

TEST_F(DupGuardTest, TheClientAnswersAliveWithItsProofAndIgnoresEveryDupItCannotCheck) {
  const utils::BlsSign me(keys_.service);
  // The frames signed with `me` below stand for another process of this node only if both have the
  // same DID.
  ASSERT_EQ(me.DID(), s_->NodeID());
  service::DupGuard& guard = GuardOf(*s_);
  const std::string& ownRun = service::programRegistries().runID;
  const std::string otherRun(32, '7');

  // "alive" on a session to a scripted connector: answered with this run's proof.
  const auto connector = KeyOf(30);
  // The handler uses the mutex and the list by reference; declared before the server, they are
  // destroyed after it.
  std::mutex mu;
  std::vector<std::string> got;
  auto server = service::net::SessionServer::Listen(
      "127.0.0.1:0", sesstest::ServerOptions(connector), [&](const SessionPtr& sess) {
        // The lock is taken once a frame has arrived, not during the wait, so the test can read
        // the list meanwhile.
        while (auto f = sess->Recv(5s)) {
          std::lock_guard lock(mu);
          got.emplace_back(f->begin(), f->end());
        }
      });
  ASSERT_TRUE(server);
  auto sess = service::net::Dial(s_->NodeID(), (*server)->address(), 5s, connector->DID(),
                                 service::sessionKeys(*s_));
  ASSERT_TRUE(sess);
  // The first call lacks a challenge and the second is cut-off JSON; neither may be answered. Only
  // the third should produce a frame.
  guard.answerAlive(*sess, Bytes(R"({"type":"alive"})"));
  guard.answerAlive(*sess, Bytes(R"({"type":"alive","chal":)"));
  guard.answerAlive(*sess, Bytes(R"({"type":"alive","chal":"the-chal"})"));
  ASSERT_TRUE(nettest::Eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  // Leaves time for a surplus answer to arrive before exactly one is demanded.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u) << got[0];
    auto resp = brova::json::Decode<runMsg>(got[0]);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Type, "alive_resp");
    EXPECT_EQ(resp->Run, ownRun);
    EXPECT_EQ(resp->Chal, "the-chal");
    auto sig = brova::HexDecode(resp->Sig);
    ASSERT_TRUE(sig);
    // The result is an error value, so false means that the signature verifies.
    EXPECT_FALSE(utils::VerifyStrofPublic(me.DID(), service::aliveDigest("the-chal", ownRun), *sig));
  }
  (*sess)->Close();

  // "dup" frames.
  servicetest::LogLines logs;
  const std::string chal = service::newChal();
  // It has the dot of a real challenge, but its second half is not this process's MAC of the
  // first.
  const std::string foreign = service::newNonce() + "." + service::newNonce();
  struct Case {
    std::string name;
    std::string frame;
    bool taken;
  };
  // Apart from the last, each refused frame differs from the accepted one in a single respect, so
  // a refusal points to one check.
  const std::vector<Case> cases = {
      {"a proof by this DID from another run", DupFrame(me, chal, otherRun), true},
      {"a challenge another process made", DupFrame(me, foreign, otherRun), false},
      {"this run's own run ID", DupFrame(me, chal, ownRun), false},
      {"signed by another key", DupFrame(*connector, chal, otherRun), false},
      {"a signature that is not hex", DupFrame(me, chal, otherRun, "not-hex"), false},
      {"a frame that does not decode", R"({"type":"dup","h":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking only returns the text of the notice; the process carries on.
    std::optional<std::string> notice = guard.checkDup(Bytes(c.frame));
    ASSERT_EQ(notice.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(*notice, "This DID (" + utils::Short(me.DID()) +
                             ") is already running elsewhere: seen at 198.18.0.7:40001 via "
                             "connector ab12cd at H_812.\nThis run stopped. Stop the other one "
                             "first, then start this one again.\n");
    } else {
      // Only refused frames go through here, because an accepted one would end the test process.
      // The child process below covers that path.
      guard.takeDup(nullptr, Bytes(c.frame));
    }
  }
  EXPECT_FALSE(logs.Has("_DUP_"));
  // The connector's words are not covered by the proof: no control character reaches the note.
  runMsg odd;
  // Left in, the line break would let the address begin a line that reads like the notice's own
  // text. It must come out as "?".
  odd.Addr = "198.18.0.7:1\nThis run";
  // The 100 letters are cut to 80, which drops the trailing control character too.
  odd.Via = std::string(100, 'v') + "\x7f";
  const std::string text = service::dupNotice(me.DID(), odd);
  EXPECT_NE(text.find("seen at 198.18.0.7:1?This run via connector " + std::string(80, 'v') +
                      " at H_0.\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(std::filesystem::exists(service::dupFile()));
}

// A challenge is 32 characters, a dot and the 32-character MAC of the first part: 32 + 1 + 32 =
// 65.
TEST(Challenge, OnlyThisProcessesOwnTextOf65CharactersPasses) {
  const std::string c = service::newChal();
  ASSERT_EQ(c.size(), 65u);
  EXPECT_TRUE(service::ownChal(c));
  EXPECT_EQ(c.substr(33), service::chalMAC(c.substr(0, 32)));
  std::string changed = c;
  // Index 40 lies in the MAC half, and the swap gives a different character whatever was there.
  changed[40] = changed[40] == '0' ? '1' : '0';
  std::string noDot = c;
  noDot[32] = '0';
  // The length is still 31 + 1 + 1 + 32 = 65, but the dot sits at index 31 instead of 32.
  std::string moved = c.substr(0, 31) + "." + c.substr(31, 1) + c.substr(33);
  for (const std::string& bad : {c.substr(0, 64), c + "0", changed, noDot, moved,
                                 std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(service::ownChal(bad));
  }
}

// args: the data folder. Builds a service and hands its guard an acceptable "dup".
VIMO_CHILD(dup_accepted) {
  servicetest::Home home;
  // The process ends inside `takeDup`, so the destructor of `home` does not run. The parent reads
  // the path from this line and removes the folder; the flush keeps the line from being lost in
  // the buffer.
  std::printf("HOME %s\n", home.path().c_str());
  std::fflush(stdout);
  ::setenv("ZORVANE_DATA_PATH", args.at(0).c_str(), 1);
  brova::log::SetDebugVisible(5);
  servicetest::Keys keys;
  auto s = servicetest::BuildQuiet(keys, true);
  if (!s) return 10;
  const utils::BlsSign me(keys.service);
  // The challenge has to be made in this process, or the guard would refuse the frame.
  GuardOf(*s).takeDup(nullptr, Bytes(DupFrame(me, service::newChal(), std::string(32, '7'))));
  // Reached only if `takeDup` returns; 10 and 11 both differ from the expected status 3.
  return 11;
}

TEST(DupExit, AnAcceptedDupWritesTheNoticeLogsItAndEndsWithStatus3) {
  blockchain::handletest::TempHome dir;
  // A notice left by an earlier run is replaced.
  ASSERT_FALSE(brova::WriteFileAtomic(dir.path() + "/dup.txt", std::string_view("old"), 0644));
  testutil::ChildProcess child("dup_accepted", {dir.path()});
  const int status = child.Wait();
  const std::string out = child.Output();
  // Cleaning up before the first fatal check removes the folder even when the test fails. For
  // "HOME /x" and a line break at 7, the path is the 7 - 0 - 5 = 2 characters from index 5.
  if (auto at = out.find("HOME "); at != std::string::npos) {
    std::filesystem::remove_all(out.substr(at + 5, out.find('\n', at) - at - 5));
  }
  ASSERT_EQ(status, 3) << out;
  auto text = brova::ReadAll(dir.path() + "/dup.txt");
  ASSERT_TRUE(text);
  const std::string tail =
      ") is already running elsewhere: seen at 198.18.0.7:40001 via connector ab12cd at "
      "H_812.\nThis run stopped. Stop the other one first, then start this one again.\n";
  // The short DID between the two compared parts is left unchecked.
  EXPECT_TRUE(text->starts_with("This DID (")) << *text;
  EXPECT_TRUE(text->ends_with(tail)) << *text;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/dup.txt").c_str(), &st), 0);
  // The old file was written with 0644, so 0600 shows that its mode was replaced along with its
  // text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log ends with the notice's line.
  const size_t last = out.rfind("_DUP_ This DID (");
  ASSERT_NE(last, std::string::npos) << out;
  const size_t end = out.find("again.", last);
  ASSERT_NE(end, std::string::npos) << out;
  // "again." is 6 characters long; after it only line breaks may follow, so a later log line fails
  // the test.
  EXPECT_EQ(out.find_first_not_of('\n', end + 6), std::string::npos) << out;
}

}  // namespace
