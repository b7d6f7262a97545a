// TURN credentials over a real chain and real keys: what a node hands out for its connectors,
// checked by Python's hashlib, and what a relay accepts of them, on driven clocks.
#include "service/peers/turn_creds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "service/row_test_util.h"
#include "service/peers/turn_server.h"
#include "testing/outside_tool.h"
#include "utils/bls.h"

namespace {

using blockchain::Attr;
using brova::Sprintf;
using service::TurnServer;

// Expiries in the tests must match the service's own to the second, so they start from its network
// clock, not the system's.
int64_t NowS(service::Service& s) {
  return std::chrono::duration_cast<std::chrono::seconds>(s.netClock.netNow().time_since_epoch())
      .count();
}

brova::ByteView View(const common::Hash& h) { return brova::ByteView(h.data(), h.size()); }

// A user name as a node with key k makes it for relay `relay`.
std::string NameFor(const rowtest::Key& k, int64_t exp, const std::string& relay) {
  // The signed digest covers the expiry, the signer's ID and the relay's ID, so changing one of
  // the three makes the signature useless.
  const common::Hash msg = service::turnCredMsg(exp, k.id(), relay);
  return Sprintf("%d:%s:%s", exp, k.id(), brova::HexEncode(*k.k.Sign(View(msg))));
}

// The three addressed rows differ on purpose: an IPv4 address with a port, one without, and a
// bracketed IPv6 address. user_ has a row without an address, and stranger_ gets no row at all.
class TurnCreds : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, /*full=*/true, &clock_);
    ASSERT_TRUE(s_);
    rowtest::Write(*s_, {{rowtest::Registered(a_, true, "198.18.0.5:17939", 1, 1, 1), Attr::REGISTRATION},
                         {rowtest::Registered(b_, true, "198.18.0.6", 1, 1, 1), Attr::REGISTRATION},
                         {rowtest::Registered(c_, true, "[2001:db8::5]:17939", 1, 1, 1),
                          Attr::REGISTRATION},
                         {rowtest::Registered(user_, false, "", 1, 1, 1), Attr::REGISTRATION}});
  }
  // The column names c_, a_, b_, an order unlike that of the registrations, so a result in
  // registration order would fail. Two entries carry a suffix after "|" and one does not; the
  // expected relay IDs are the bare ones.
  void WriteOwnRow() {
    blockchain::Node own = blockchain::handletest::Row(
        s_->NodeID(), s_->GetLatestBlockHeight() + 1, {c_.id() + "|2", a_.id() + "|9", b_.id()});
    rowtest::Write(*s_, {{own, Attr::REGISTRATION}});
  }

  // Members are destroyed from the last to the first, so the service goes before the clock and the
  // keys it was built with.
  servicetest::Home home_;
  servicetest::Keys keys_;
  brova::TestClock clock_;
  rowtest::Key a_, b_, c_, user_, stranger_;
  std::shared_ptr<service::Service> s_;
};

// The password, the long-term key and the signed digest as Python's hashlib makes them.
const char* kHashPy = R"(
import hashlib, sys
name, exp, did, relay = sys.argv[1:5]
pw = hashlib.sha256(b"vimo-turn1" + name.encode()).hexdigest()[:24]
print(pw); print(hashlib.md5((name + ":vimo:" + pw).encode()).hexdigest())
print(hashlib.sha256(("turn|%s|%s|%s" % (exp, did, relay)).encode()).hexdigest())
)";

TEST_F(TurnCreds, OneEntryPerConnectorInColumnOrder) {
  EXPECT_TRUE(service::turnCreds(*s_).empty()) << "no own row yet";
  WriteOwnRow();
  const std::vector<service::TurnEntry> got = service::turnCreds(*s_);
  ASSERT_EQ(got.size(), 3u);
  // b_ registered without a port and still gets 17939 in its URL; the IPv6 address keeps its
  // brackets.
  const std::vector<std::string> urls = {"turn:[2001:db8::5]:17939?transport=udp",
                                         "turn:198.18.0.5:17939?transport=udp",
                                         "turn:198.18.0.6:17939?transport=udp"};
  const std::vector<std::string> relays = {c_.id(), a_.id(), b_.id()};
  // The user name is compared with this exact second, so the clock must not be moved between
  // turnCreds and this line.
  const int64_t exp = NowS(*s_) + 3600;
  const testutil::Tool python = testutil::FindPython({"hashlib"});
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at("urls"), urls[i]);
    const std::string& name = got[i].at("username");
    const std::string prefix = Sprintf("%d:%s:", exp, s_->NodeID());
    ASSERT_EQ(name.substr(0, prefix.size()), prefix);
    brova::Result<brova::Bytes> sig = brova::HexDecode(name.substr(prefix.size()));
    ASSERT_TRUE(sig);
    const common::Hash msg = service::turnCredMsg(exp, s_->NodeID(), relays[i]);
    // The verifier answers an error, so false means that the signature holds.
    EXPECT_FALSE(utils::VerifyStrofPublic(s_->NodeID(), View(msg), *sig)) << i;
    const std::string& pw = got[i].at("credential");
    // The password follows from the user name alone, so a relay can work it out from the request
    // without a stored copy.
    EXPECT_EQ(pw, service::turnPassword(name));
    if (!python.found()) continue;
    // The "-" has Python read the program from its standard input, which leaves the four values as
    // sys.argv[1] to [4].
    const std::string out = python.Output(
        "- " + name + " " + std::to_string(exp) + " " + s_->NodeID() + " " + relays[i], kHashPy);
    const auto key = service::turnKey(name);
    EXPECT_EQ(out, pw + "\n" + brova::HexEncode(key) + "\n" + brova::HexEncode(View(msg)) + "\n");
  }
  // This stands after the loop so that the checks that need no Python have already run for every
  // entry.
  VIMO_REQUIRE_TOOL(python);
}

TEST_F(TurnCreds, RelayVerifiesOnTheNetworkClock) {
  TurnServer relay(*s_);
  const std::string self = s_->NodeID();
  const int64_t now = NowS(*s_);
  const std::string good = NameFor(user_, now + 7200, self);
  struct Case {
    std::string name;
    std::string user;
    bool ok;
  };
  // The part after the last colon is the signature; cases below reuse it under a changed expiry or
  // ID.
  const std::string sig = good.substr(good.rfind(':') + 1);
  // Expiries from 0 to 7200 s ahead pass, both ends included. Each refused name breaks a single
  // rule: a_ has a row, for example, so its case can fail only on the signature.
  const std::vector<Case> cases = {
      {"7200 s ahead", good, true},
      {"now", NameFor(user_, now, self), true},
      {"7201 s ahead", NameFor(user_, now + 7201, self), false},
      {"1 s behind", NameFor(user_, now - 1, self), false},
      {"a fourth part", good + ":x", false},
      {"two parts", Sprintf("%d:%s", now + 60, user_.id()), false},
      {"expiry not decimal", Sprintf("0x%x:%s:%s", now + 60, user_.id(), sig), false},
      {"bad hex", NameFor(user_, now + 60, self) + "g", false},
      {"unregistered DID", NameFor(stranger_, now + 60, self), false},
      {"signed for another relay", NameFor(user_, now + 60, a_.id()), false},
      {"another user's signature", Sprintf("%d:%s:%s", now + 7200, a_.id(), sig), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> did = relay.verify(c.user);
    EXPECT_EQ(did.has_value(), c.ok) << c.name;
    if (did) {
      EXPECT_EQ(*did, user_.id()) << c.name;
    }
  }
  {
    std::lock_guard hold(relay.mu);
    // The two accepted names differ in their expiry, so they make two entries.
    EXPECT_EQ(relay.users.size(), 2u) << "only accepted names are cached";
  }

  // A cached name is refused once its expiry has passed.
  const std::string soon = NameFor(user_, now + 10, self);
  // The first call puts the name into the cache, so the second one, 1 s past the expiry, tests the
  // cached path.
  ASSERT_TRUE(relay.verify(soon));
  clock_.Advance(std::chrono::seconds(11));
  EXPECT_FALSE(relay.verify(soon));
  {
    std::lock_guard hold(relay.mu);
    // The refusal leaves the entry in place; removing it is left to sweep.
    EXPECT_TRUE(relay.users.contains(soon));
  }

  // Two requests checking one new name at once are both accepted.
  const std::string fresh = NameFor(user_, NowS(*s_) + 100, self);
  // Each thread writes its own result, and both are read only after the join.
  std::optional<std::string> first, second;
  std::thread t([&] { first = relay.verify(fresh); });
  second = relay.verify(fresh);
  t.join();
  EXPECT_EQ(first, user_.id());
  EXPECT_EQ(second, user_.id());
}

// Windows are 600 s long. The nonce is made 599 s into window 2,893,000; 600 s later that is the
// previous window, nonce(1), and after 600 s more it is two back and matches neither.
TEST_F(TurnCreds, NoncesLastOneToTwoWindowsAndEndWithTheRelay) {
  // 599 s into a ten-minute window of the local clock.
  clock_.SetWall(brova::Time(std::chrono::seconds(2'893'000 * 600 + 599)));
  TurnServer relay(*s_);
  const auto accepted = [](const TurnServer& t, const std::string& n) {
    return t.nonce(0) == n || t.nonce(1) == n;
  };
  const std::string n = relay.nonce(0);
  ASSERT_EQ(n.size(), 24u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(relay.nonce(1), n);
  // The second relay shares the service and the clock, so only its own secret can make the nonces
  // differ.
  EXPECT_FALSE(accepted(TurnServer(*s_), n)) << "a restarted relay has a new secret";
  clock_.Advance(std::chrono::seconds(600));
  EXPECT_TRUE(accepted(relay, n));
  clock_.Advance(std::chrono::seconds(600));
  EXPECT_FALSE(accepted(relay, n));
}

}  // namespace
