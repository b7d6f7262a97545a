// The vimo program's client start end to end: the log in UTC whatever TZ says, the node's
// two ports, SIGTERM, and the start's refusals, whose lines reach standard error at every
// debug level.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "bring_up_test_util.h"

namespace {

namespace fs = std::filesystem;
using bringup::Eventually;
using bringup::Listens;
using bringup::VimoChild;

// Runs the vimo program against a temporary home. Tests that expect the program to end by itself
// use Vimo(), which returns only then; the one that needs it running uses VimoChild.
class VimoClient : public testing::Test {
 protected:
  const std::string& home() const { return home_.path(); }
  std::string config() const { return home() + "/key/private.toml"; }
  // vimo with `args` from another folder, both streams captured.
  testutil::CommandResult Vimo(const std::string& args, const std::string& env = "") const {
    // The home's settings come after env, so they win if both set the same name. Standard input is
    // empty, so nothing can wait for typing, and standard error is merged into the captured
    // output.
    return testutil::RunCommand("cd /tmp && env " + env + " " + home_.Env() + " " +
                                bringup::kVimo + " " + args + " </dev/null 2>&1");
  }

  bringup::NodeHome home_;
};

// Minutes since midnight, UTC.
int UtcMinuteNow() {
  const time_t now = ::time(nullptr);
  struct tm utc;
  ::gmtime_r(&now, &utc);
  // From 0 to 1439.
  return utc.tm_hour * 60 + utc.tm_min;
}

TEST_F(VimoClient, StartsOnItsPortsLogsInUTCAndEndsOnSIGTERM) {
  const brova::app::KestrumConfig c = bringup::LocalConf();
  keytest::WritePlain(home(), c);
  const int port = bringup::PortOf(c);
  VimoChild vimo("env TZ=Asia/Tokyo " + home_.Env() + " " + bringup::kVimo + " -d 5 client",
                 home() + "/node.log");
  ASSERT_TRUE(Eventually([&] { return Listens(port, vimo.pid()) && Listens(port + 1, vimo.pid()); }))
      << vimo.Log();
  // Taken once the ports are open, so it is not earlier than the first log line except across
  // midnight.
  const int minute = UtcMinuteNow();

  // The match results point into this string, so it has to outlive them.
  const std::string log = vimo.Log();
  std::smatch m;
  // Anchored at a line start; the two groups are the hour and the minute.
  const std::regex stamp(R"((?:^|\n)\d \d\d/\d\d/\d\d (\d\d):(\d\d):\d\d\.\d+: )");
  ASSERT_TRUE(std::regex_search(log, m, stamp)) << log;
  const int logged = std::stoi(m[1]) * 60 + std::stoi(m[2]);
  // Tokyo is nine hours off; a start takes well under two minutes.
  const int off = ((minute - logged) % 1440 + 1440) % 1440;
  // The remainder is taken twice to stay positive across midnight: logged 23:59 (1439) and now
  // 00:01 (1) give -1438, then 2. A stamp in Tokyo time would be 540 minutes ahead and give 900.
  EXPECT_LE(off, 2) << log;

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(vimo.pid(), SIGTERM), 0);
  // Status 0 means the program handled the signal and exited by itself, instead of being killed by
  // it.
  EXPECT_EQ(vimo.Wait(std::chrono::seconds(1)), 0) << vimo.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_FALSE(Listens(port));
}

TEST_F(VimoClient, Refusals) {
  const brova::app::KestrumConfig c = bringup::LocalConf();
  // prepare sets up the home, env goes on the command line, and line is the refusal expected at
  // the end of the output.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string env;
    std::string line;
  };
  const Case cases[] = {
      {"no key", [] {}, "",
       "[-] Configuration file does not exist: " + config() +
           " \nTo setup your digital asset's Public/Private key pair, execute $PWD/vimo keypair "
           "\nOr to resume your DID from a backup, execute $PWD/vimo restore "
           "vimo-did-backup.txt\n"},
      {"public.toml of another DID",
       [&] {
         // The private key belongs to c, while the public file comes from a freshly made
         // configuration, so the two cannot match.
         keytest::WritePlain(home(), c);
         keytest::Write(home() + "/key/public.toml", keytest::PublicText(keytest::NewConf()), 0644);
       },
       "", "[-] " + config() + ": this private key does not generate the listed public key\n"},
      {"a key folder that is a file", [&] { keytest::Write(home() + "/key", ""); }, "",
       "[-] " + config() + ": Not a directory\n"},
      {"the web UI on, and it is not there", [] {}, "ZORVANE_TOUCH=1",
       "[-] the web UI stopped (the local web UI: not built yet in this program): nothing can "
       "supply the key\n"},
  };
  for (const Case& k : cases) {
    for (const char* debug : {"1", "5"}) {
      SCOPED_TRACE(k.name + ", -d " + debug);
      // Each run starts without a key. This also removes the plain file that one case puts in the
      // folder's place.
      fs::remove_all(home() + "/key");
      k.prepare();
      testutil::CommandResult r = Vimo(std::string("-d ") + debug + " client", k.env);
      EXPECT_EQ(r.status, 1) << r.out;
      // At level 1 the refusal must be the whole output; at level 5 log lines may come before it,
      // so only the end is compared.
      if (std::string(debug) == "1") {
        EXPECT_EQ(r.out, k.line);
      } else {
        EXPECT_TRUE(r.out.ends_with(k.line)) << r.out;
      }
      EXPECT_FALSE(fs::exists(home() + "/LOCKED"));
    }
  }
}

// A node whose client API cannot listen never ran: that is no success.
TEST_F(VimoClient, AClientAPIPortTakenEndsTheStartWithItsError) {
  const brova::app::KestrumConfig c = bringup::LocalConf();
  keytest::WritePlain(home(), c);
  // The client API listens one port above the node's own.
  const int api = bringup::PortOf(c) + 1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(api));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket keeps the port until the program has ended, so its own listen on that address must
  // fail.
  ASSERT_EQ(::listen(fd, 1), 0);
  testutil::CommandResult r = Vimo("client");
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.out;
  // The check stops after the address, as the system's own error text follows.
  EXPECT_NE(r.out.find("websocket listener: listen tcp 127.0.0.1:" + std::to_string(api) + ": "),
            std::string::npos)
      << r.out;
}

}  // namespace
