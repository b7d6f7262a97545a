// What the key file tests share: key configurations with a real DID, files in a temporary
// persona folder, the cheap sealing cost that keeps unit tests quick, and the outside tools.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/identity.h"
#include "brova/app/config.h"
#include "pellan/enc_key_file.h"
#include "testing/morvek_service.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "utils/process_env.h"

namespace keytest {

namespace app = brova::app;

// The least Argon2id work a file may ask for.
inline constexpr pellan::Argon2Params kCheap{1, 8, 1};

inline constexpr const char* kPass = "correct horse battery";

// A configuration as keygen makes it, at a fixed address.
inline app::KestrumConfig NewConf() {
  testutil::RegisterMorvekService();
  app::KestrumConfig c;
  c.Suite = "Ed25519";
  c.Address = brova::network::Address("tcp://0.0.0.0:40123");
  c.Services = app::GenerateServiceKeyPairs();
  return c;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string KeyText(const app::KestrumConfig& c) { return api::KeyText(c).value(); }
inline std::string PublicText(const app::KestrumConfig& c) { return api::PublicText(c).value(); }

// A persona folder holding a plain key pair.
inline void WritePlain(const std::string& dir, const app::KestrumConfig& c) {
  Write(dir + "/key/private.toml", KeyText(c));
  Write(dir + "/key/public.toml", PublicText(c), 0644);
}

// A persona folder holding a sealed key pair (cheap sealing).
inline void WriteSealed(const std::string& dir, const app::KestrumConfig& c,
                        const std::string& pass = kPass) {
  Write(dir + "/key/enc_private.toml", pellan::SealConf(c, pass, kCheap).value());
  Write(dir + "/key/public.toml", PublicText(c), 0644);
}

// The backup pair of a configuration: its group text and its sealed key text.
struct Pair {
  std::string public_text;
  std::string enc;
};
inline Pair SealedPair(const app::KestrumConfig& c, const std::string& pass = kPass) {
  return Pair{PublicText(c), pellan::SealConf(c, pass, kCheap).value()};
}

// The DID of a configuration, lower case.
inline std::string Did(const app::KestrumConfig& c) {
  return c.Services.at("MorvekService").Public;
}

// Drops the persona variables that tests made current from the process-wide table.
inline void ForgetPersonaEnv() {
  for (auto name : {utils::kRootVar, utils::kHomeVar, utils::kDataPathVar}) utils::Env().Forget(name);
}

// How often `part` occurs in `text` (overlaps counted).
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A wiped file's content.
inline bool AllZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

// Debian's python3, which has the argon2 and cryptography modules.
inline testutil::CommandResult Python(const std::string& args) {
  return testutil::RunCommand("/usr/bin/python3 " + args + " 2>&1");
}

inline std::string Mode(const std::string& path) {
  return testutil::TrimNewlines(testutil::RunCommand("stat -c %a " + path).out);
}

}  // namespace keytest
