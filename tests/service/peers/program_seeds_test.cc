// The seed list a program was handed with, taken at start from the program file given as
// the running one.
#include "service/peers/program_seeds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/peers/seed_lists.h"
#include "service/service_test_util.h"
#include "utils/data_paths.h"
#include "utils/program_file.h"

namespace {

std::string Slurp(const std::string& path) {
  return blockchain::handletest::ReadFile(path).value_or("");
}

void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// body, then `seeds` as a trailer.
std::string WithTrailer(const std::string& body, const std::string& seeds) {
  std::string t = body + seeds;
  const auto n = static_cast<uint32_t>(seeds.size());
  for (int shift = 24; shift >= 0; shift -= 8) t.push_back(static_cast<char>(n >> shift));
  return t + std::string(utils::kSeedMagic);
}

class ProgramSeeds : public testing::Test {
 protected:
  std::string Prog(const std::string& bytes) {
    const std::string p = home_.path() + "/bin/vimo";
    Put(p, bytes);
    return p;
  }
  servicetest::Home home_;
  servicetest::LogLines log_;
};

TEST_F(ProgramSeeds, TheTrailerGoesIntoTheDoormatOfEachKindOfNode) {
  const std::string prog = Prog(WithTrailer("program", "198.18.0.7\n198.18.0.8\nnot_a_host\n"));
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "client");
    log_.Clear();
    service::seedsFromOwnProgram(full, prog);
    EXPECT_EQ(Slurp(service::doormatSeedsPath(full)), "198.18.0.7\n198.18.0.8\n");
    EXPECT_TRUE(log_.Has("_SEED_ 2 bootstrappers from the list this program was handed with"))
        << log_.All();
    // Hosts the doormat holds already are not added, and nothing is logged.
    log_.Clear();
    service::seedsFromOwnProgram(full, prog);
    EXPECT_EQ(Slurp(service::doormatSeedsPath(full)), "198.18.0.7\n198.18.0.8\n");
    EXPECT_FALSE(log_.Has("_SEED_")) << log_.All();
  }
}

TEST_F(ProgramSeeds, NothingHappensWithoutAUsableTrailer) {
  struct Case {
    const char* name;
    brova::Result<std::string> exe;
  };
  const std::string unreadable = Prog(WithTrailer("program", "198.18.0.7\n"));
  ::chmod(unreadable.c_str(), 0);
  const Case cases[] = {
      {"no trailer", Prog("just the program")},
      {"an empty list", Prog(WithTrailer("program", ""))},
      {"a missing program", home_.path() + "/gone"},
      {"no path", brova::Fail(brova::Error::New("no executable"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::seedsFromOwnProgram(false, c.exe);
    EXPECT_FALSE(std::filesystem::exists(service::doormatSeedsPath(false)));
  }
  // Root reads what mode 0 forbids: only where the program truly cannot be read.
  if (::access(unreadable.c_str(), R_OK) != 0) {
    service::seedsFromOwnProgram(false, unreadable);
    EXPECT_FALSE(std::filesystem::exists(service::doormatSeedsPath(false)));
  }
  EXPECT_FALSE(log_.Has("_SEED_")) << log_.All();
}

TEST_F(ProgramSeeds, TheBundleListLiesTwoFoldersAboveTheProgramAndCountsOnlyInAnApp) {
  EXPECT_EQ(service::bundleSeedsPath("/Applications/Vimo.app/Contents/MacOS/vimo"),
            "/Applications/Vimo.app/Contents/Resources/bootstrappers.csv");
  // Beside a program that is not in an app bundle (every program here) the list is not taken.
  const std::string prog = home_.path() + "/Vimo.app/Contents/MacOS/vimo";
  Put(prog, "program");
  Put(service::bundleSeedsPath(prog), "198.18.0.9\n");
  service::seedsFromOwnProgram(false, prog);
  EXPECT_EQ(utils::InMacApp(prog), std::filesystem::exists(service::doormatSeedsPath(false)));
}

}  // namespace
