// The views as the program runs them: a data folder whose key/public.toml names a stand-in
// node (testing/fixture_node.h) that answers recorded replies, and `vimo <view>` run in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/identity.h"
#include "brova/app/config.h"
#include "testing/fixture_node.h"
#include "testing/morvek_service.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace viewtest {

namespace bapp = brova::app;

inline const std::string kVimo = VIMO_BINARY_DIR "/vimo";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Views : public ::testing::Test {
 protected:
  explicit Views(std::string host = "127.0.0.1") : node_(host) {
    testutil::RegisterMorvekService();
    bapp::KestrumConfig c;
    c.Suite = "Ed25519";
    c.Address = brova::network::Address("tcp://" + node_.Host() + ":" +
                                        std::to_string(node_.Port()));
    c.Services = bapp::GenerateServiceKeyPairs();
    did_ = api::DIDOf(c.Services);
    std::filesystem::create_directories(home_.path() + "/key");
    std::ofstream(home_.path() + "/key/public.toml") << api::PublicText(c).value();
  }

  // The shell text that runs vimo in the data folder, without redirections.
  std::string VimoCommand(const std::string& env = "") const {
    return "cd " + home_.path() + " && env -u VIMO_AFTER -u ZORVANE_APP_BG ZORVANE_DATA_PATH=" +
           home_.path() + " " + env + " " + kVimo;
  }

  // Runs vimo with a shell text of arguments in the data folder; stdin from /dev/null.
  testutil::CommandResult Vimo(const std::string& args, const std::string& err_file = "/dev/null",
                               const std::string& env = "") {
    return testutil::RunCommand(VimoCommand(env) + " " + args + " 2>" + err_file + " </dev/null");
  }

  testutil::FixtureNode node_;
  testutil::TempDir home_{"vimo-views"};
  std::string did_;
};

}  // namespace viewtest
