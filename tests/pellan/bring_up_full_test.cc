// Node bring-up of full servers: the domain option, the web page's narrow key store, the
// profiler on 127.0.0.1:6060 only when allowed, the raised open-files limit and SIGTERM.
// Full servers take the network's fixed ports (and the profiler's):
// ctest-resource-lock: vimo_ports
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "bring_up_test_util.h"

namespace {

namespace fs = std::filesystem;
using bringup::Eventually;
using bringup::FakeUI;
using bringup::InProcessNode;
using bringup::Listens;
using bringup::VimoChild;

constexpr const char* kNotOnServer = "not offered on a server's web page";

class FullServer : public testing::Test {
 protected:
  void SetUp() override {
    conf_ = bringup::LocalConf();
    keytest::WritePlain(home(), conf_);
  }
  const std::string& home() const { return home_.path(); }
  int port() const { return bringup::PortOf(conf_); }
  std::string Command(const std::string& env, const std::string& args) const {
    return "env " + env + " " + home_.Env() + " " + bringup::kVimo + " " + args;
  }

  bringup::NodeHome home_;
  brova::app::KestrumConfig conf_;
};

// With ZORVANE_TOUCH a full server runs the web page only on the store of step 10, which is
// running and refuses what a stranger behind the proxy must not do.
TEST_F(FullServer, TheDomainAndTheServerPage) {
  const int page = srvtest::PortPair();
  ::setenv("ZORVANE_TOUCH", std::to_string(page).c_str(), 1);
  auto ui = FakeUI::Make();
  pellan::BringUp hooks;
  hooks.web_ui = ui->Hooks(pellan::TouchPortFromEnv);
  InProcessNode node(true, " Example.COM\t", hooks);

  std::optional<FakeUI::Start> s = ui->Await(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, page);
  ASSERT_TRUE(Eventually([&] { return Listens(port()) && Listens(port() + 1); }));
  EXPECT_TRUE(service::Full.load());
  EXPECT_EQ(service::OwnDomain.Load(), "example.com");
  EXPECT_TRUE(pellan::TouchServer.load());
  EXPECT_EQ(ui->Starts(), 1u);  // no web UI of a client's kind

  pellan::TouchKeys& keys = *s->keys;
  EXPECT_EQ(keys.State(), "running");
  EXPECT_EQ(keys.KeyDir(), home() + "/key");
  EXPECT_TRUE(keys.SSH().lines.empty());
  EXPECT_EQ(keys.BackupText(keytest::kPass).error().Message(), kNotOnServer);
  EXPECT_EQ(keys.ImportNext("a", "b", keytest::kPass).error().Message(), kNotOnServer);
  EXPECT_EQ(keys.SetSSH(keytest::kPass, "", "ed25519", "").error().Message(), kNotOnServer);
  EXPECT_EQ(keys.NoteSSH(keytest::kPass, 0, "n").error().Message(), kNotOnServer);
  EXPECT_EQ(keys.Unlock(keytest::kPass).Message(), "already running");
  EXPECT_FALSE(node.Terminate());
  ui->Over();
}

TEST_F(FullServer, ADomainOptionThatIsNoDomainEndsTheStart) {
  for (const std::string dn : {"1.2.3.4", "nodot", "-x.com", "a..b"}) {
    SCOPED_TRACE(dn);
    testutil::CommandResult r =
        testutil::RunCommand(Command("", "server -dn " + dn) + " </dev/null 2>&1");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(r.out, "[-] -dn \"" + dn + "\" is not a domain name\n");
  }
}

// The open-files limit of /proc/<pid>/limits: soft and hard.
std::pair<std::string, std::string> OpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\S+)\s+(\S+))"))) {
      return {m[1], m[2]};
    }
  }
  return {};
}

TEST_F(FullServer, TheProfilerOnlyWhenAllowedTheLimitRaisedAndSIGTERM) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "BROVA_ALLOW_PPROF=1" : "no BROVA_ALLOW_PPROF");
    const std::string log = home() + (allowed ? "/pprof.log" : "/plain.log");
    VimoChild vimo("sh -c 'ulimit -Sn 256 && exec " +
                       Command(allowed ? "BROVA_ALLOW_PPROF=1" : "", "-d 5 server") + "'",
                   log);
    ASSERT_TRUE(Eventually([&] { return Listens(port(), vimo.pid()); })) << vimo.Log();
    if (allowed) {
      ASSERT_TRUE(Eventually([&] { return Listens(6060, vimo.pid()); })) << vimo.Log();
      testutil::CommandResult index =
          testutil::RunCommand("curl -s -m 5 http://127.0.0.1:6060/debug/pprof/");
      EXPECT_EQ(index.status, 0);
      EXPECT_NE(index.out.find("<title>/debug/pprof/</title>"), std::string::npos) << index.out;
      EXPECT_NE(index.out.find("heap"), std::string::npos) << index.out;
      EXPECT_EQ(testutil::RunCommand("ss -ltnH 'sport = :6060' | grep -c 127.0.0.1:6060").out,
                "1\n");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(Listens(6060, vimo.pid()));
    }
    const auto [soft, hard] = OpenFiles(vimo.pid());
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "256");

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(vimo.pid(), SIGTERM), 0);
    // Stopped by the signal, not by the test's end: a bound far above a stop's usual
    // fraction of a second, which a sanitized build on a loaded machine can exceed.
    EXPECT_EQ(vimo.Wait(std::chrono::seconds(10)), 0) << vimo.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
    EXPECT_EQ(vimo.Log().find("_HEAP_ 127.0.0.1:6060:") != std::string::npos, allowed)
        << vimo.Log();
  }
}

}  // namespace
