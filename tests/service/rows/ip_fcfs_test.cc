// One IP, one DID against a real chain: who holds a row's IP first (the caller's claims, then
// the chain's IP index), the refusal line once per row and holder with its bounded memory,
// and the cross-check of the IP index against the registry.
#include "service/rows/ip_fcfs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "service/row_test_util.h"
#include "service/service_test_util.h"
#include "utils/short_form.h"

namespace {

using rowtest::Key;
using rowtest::Signed;
using service::Service;

class IPFCFSTest : public testing::Test {
 protected:
  void SetUp() override {
    s_ = rowtest::Quiet(keys_, true);
    ASSERT_TRUE(s_);
    // a holds 127.0.0.7 in the chain's index.
    rowtest::Write(*s_, {{rowtest::Registered(a_, true, "127.0.0.7:17939", 1, 1, 1),
                          blockchain::Attr::REGISTRATION}});
  }

  servicetest::Home home_;
  servicetest::Keys keys_;
  std::shared_ptr<Service> s_;
  Key a_, b_, c_;
};

TEST_F(IPFCFSTest, HolderOfARowsIP) {
  struct Case {
    const char* name;
    blockchain::Node row;
    std::map<std::string, std::string> claimed;
    std::string holder;
  };
  const Case cases[] = {
      {"a client row is never refused", Signed(b_, false, "127.0.0.7:17939"), {{"127.0.0.7", c_.id()}}, ""},
      {"a full row without a host", Signed(b_, true, ""), {}, ""},
      {"held in the chain by another", Signed(b_, true, "127.0.0.7:28633"), {}, a_.id()},
      {"the holder's own row", Signed(a_, true, "127.0.0.7:1"), {}, ""},
      {"claimed first in the pass", Signed(b_, true, "127.0.0.9:1"), {{"127.0.0.9", c_.id()}}, c_.id()},
      {"the pass's claim wins over the chain", Signed(b_, true, "127.0.0.7:1"), {{"127.0.0.7", c_.id()}}, c_.id()},
      {"an own claim leaves it to the chain: held", Signed(b_, true, "127.0.0.7:1"), {{"127.0.0.7", b_.id()}}, a_.id()},
      {"an own claim leaves it to the chain: free", Signed(b_, true, "127.0.0.9:1"), {{"127.0.0.9", b_.id()}}, ""},
      {"a free IP", Signed(b_, true, "127.0.0.8:1"), {{"127.0.0.9", c_.id()}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::ipFCFSHolder(*s_, c.row, c.claimed), c.holder);
  }
}

TEST_F(IPFCFSTest, RefusalLoggedOncePerRowAndHolder) {
  const blockchain::Node row = Signed(b_, true, "127.0.0.7:1");
  const auto line = [&](std::string_view where, const Key& holder) {
    return "_IPFCFS_ " + std::string(where) + ": " + utils::Short(b_.id()) +
           " claims 127.0.0.7, held first by " + utils::Short(holder.id()) +
           " — refused (one ingressable IP, one DID)";
  };
  servicetest::LogLines logs;
  for (int h = 0; h < 3; ++h) service::noteIPRefused(*s_, h ? "staging" : "committer", row, a_.id());
  EXPECT_EQ(logs.With("_IPFCFS_"), std::vector<std::string>{line("committer", a_)});
  service::noteIPRefused(*s_, "staging", row, c_.id());
  EXPECT_EQ(logs.With("_IPFCFS_"),
            (std::vector<std::string>{line("committer", a_), line("staging", c_)}));
}

TEST(IPRefusals, OldestPairForgottenFirst) {
  service::IPRefusals seen;
  ASSERT_TRUE(seen.first("r", "h0"));
  EXPECT_FALSE(seen.first("r", "h0"));
  for (size_t i = 1; i <= service::kMaxIPRefusals; ++i) {
    ASSERT_TRUE(seen.first("r", "h" + std::to_string(i)));
  }
  EXPECT_EQ(seen.size(), service::kMaxIPRefusals);
  EXPECT_FALSE(seen.first("r", "h" + std::to_string(service::kMaxIPRefusals)));
  EXPECT_FALSE(seen.first("r", "h1"));
  EXPECT_TRUE(seen.first("r", "h0"));  // forgotten: logged again
  EXPECT_EQ(seen.size(), service::kMaxIPRefusals);
}

TEST_F(IPFCFSTest, CrossCheckLines) {
  servicetest::LogLines logs;
  service::ipCrossCheck(*s_, 60);
  // Only this check's lines: the service's own start-up check may log while the test runs.
  EXPECT_EQ(logs.With("_IPCHECK_ H:60"),
            std::vector<std::string>{"_IPCHECK_ H:60 IP.DB ↔ PKDB: every ingressable IP one DID, "
                                     "every full DID one IP"});
  // A second full row on a's IP enters the index beside a's claim.
  rowtest::Write(*s_, {{rowtest::Registered(b_, true, "127.0.0.7:1", 2, 2, 2),
                        blockchain::Attr::REGISTRATION}});
  service::ipCrossCheck(*s_, 120);
  const std::vector<std::string> lines = logs.With("_IPCHECK_ H:120");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("_IPCHECK_ H:120 1 violation(s): IP 127.0.0.7 claimed by 2 DIDs:", 0), 0u)
      << lines[0];
}

TEST(IPCrossCheck, NothingWithoutAChainDatabase) {
  servicetest::Home home;
  servicetest::Keys keys;
  std::shared_ptr<Service> client = rowtest::Quiet(keys, false);
  ASSERT_TRUE(client);
  servicetest::LogLines logs;
  service::ipCrossCheck(*client, 60);
  EXPECT_FALSE(logs.Has("_IPCHECK_"));
}

}  // namespace
