/*
 * Checks program files that carry a seed list behind their body: body, seed text, a four-byte
 * length, then a magic. Files are built by hand with Tail or through ProgWithSeeds, written to a
 * temporary directory, and read back with progBody and ProgSum. The sum covers the body alone, so
 * it must not change when a list is added or replaced. Command-line tools give an independent view
 * of the sums and bytes.
 */
#include "utils/program_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "testing/outside_tool.h"
#include "testing/temp_dir.h"

namespace utils {
namespace {

using testutil::ShellQuote;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The length goes out highest byte first, so 22 becomes 00 00 00 16 in hex. It is written as
// given, which lets tests claim more seed text than there is.
std::string Tail(uint32_t n) {
  std::string t;
  for (int shift = 24; shift >= 0; shift -= 8) t.push_back(static_cast<char>(n >> shift));
  return t + std::string(kSeedMagic);
}

// The whole stream of ProgWithSeeds.
std::string Stream(const std::string& path, std::string_view seeds, int64_t* size = nullptr) {
  brova::Result<std::unique_ptr<ProgReader>> r = ProgWithSeeds(path, seeds);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return "";
  if (size != nullptr) *size = (*r)->size();
  std::string all;
  // A small buffer crosses the body's end and the trailer inside one read.
  std::vector<char> buf(7);
  // A read of 0 bytes marks the end of the stream.
  for (;;) {
    brova::Result<size_t> n = (*r)->Read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    all.append(buf.data(), *n);
  }
  (*r)->Close();
  return all;
}

// sha256sum prints 64 hex digits and then a file name; only the digits are kept.
std::string Sha256Cmd(const std::string& cmd) {
  const testutil::ToolRun run = testutil::RunShell(cmd + " | sha256sum");
  EXPECT_TRUE(run.ok()) << run;
  return run.out.substr(0, 64);
}

class ProgramFile : public testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  testutil::TempDir dir_{"progfile"};
  // The literal is split after \x7f because the E would otherwise be read as another hex digit of
  // the escape.
  const std::string body_ = std::string("\x7f" "ELF") + std::string(5000, 'b') + "end";
};

TEST_F(ProgramFile, OneSumWithOrWithoutATrailerAsSha256sumGivesIt) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("sha256sum", "coreutils"));
  const std::string plain = Path("plain"), with = Path("with");
  WriteFile(plain, body_);
  // Each line is 11 bytes with its line feed, hence the length 22.
  WriteFile(with, body_ + "198.18.0.7\n198.18.0.8\n" + Tail(22));
  const ProgBody b = progBody(with);
  ASSERT_TRUE(b.found);
  EXPECT_EQ(b.body, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(b.seeds, "198.18.0.7\n198.18.0.8\n");
  const std::string sum = ProgSum(with);
  EXPECT_EQ(sum.size(), 64u);
  EXPECT_EQ(sum, ProgSum(plain));
  EXPECT_EQ(sum, Sha256Cmd("cat " + ShellQuote(plain)));
  EXPECT_EQ(sum, Sha256Cmd("head -c " + std::to_string(b.body) + " " + ShellQuote(with)));
  EXPECT_EQ(ProgSum(Path("missing")), "");
  // A body of -1 tells a missing file from one whose body is empty, which gives 0.
  EXPECT_EQ(progBody(Path("missing")).body, -1);
}

// Tails that are not sound leave the whole file as body.
TEST_F(ProgramFile, ADamagedTrailerMakesTheFileAllBody) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t body;
    bool found;
  };
  const std::string seeds = "10.0.0.1\n";
  std::string badMagic = seeds + Tail(9);
  badMagic.back() = 'X';
  // For "ab" + Tail(3) the file is 20 bytes and the tail claims 3 seed bytes where only 2 precede
  // it, so all 20 count as body. In the last case the claim of 9 matches exactly, leaving a body
  // of 0.
  const std::vector<Case> cases = {
      {"exactly the tail of an empty list", Tail(0), 0, true},
      {"shorter than a tail", std::string(kSeedMagic), 14, false},
      {"a damaged magic", body_ + badMagic, int64_t(body_.size() + badMagic.size()), false},
      {"a length above 1 MiB", body_ + Tail(kSeedTextMax + 1),
       int64_t(body_.size() + kSeedTail), false},
      {"a length above what the file holds", "ab" + Tail(3), 2 + int64_t(kSeedTail), false},
      {"a length of the whole rest", seeds + Tail(9), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("f"), c.bytes);
    const ProgBody b = progBody(Path("f"));
    EXPECT_EQ(b.body, c.body);
    EXPECT_EQ(b.found, c.found);
    if (!c.found) {
      EXPECT_EQ(b.seeds, "");
    }
  }
}

TEST_F(ProgramFile, FreshTrailersReplaceOldOnesAndAreStable) {
  VIMO_REQUIRE_TOOL(testutil::FindTool("cmp", "diffutils"));
  VIMO_REQUIRE_TOOL(testutil::FindTool("xxd", "xxd"));
  const std::string old = Path("old");
  WriteFile(old, body_ + "192.0.2.1\n" + Tail(10));
  const std::string list = "198.18.0.9\nexample.org\n";
  int64_t size = 0;
  const std::string once = Stream(old, list, &size);
  // The old list is dropped, not kept in front of the new one.
  EXPECT_EQ(once, body_ + list + Tail(uint32_t(list.size())));
  EXPECT_EQ(size, int64_t(once.size()));
  WriteFile(Path("a"), once);
  // Adding the same list to a file that already has it must give the same bytes again.
  WriteFile(Path("b"), Stream(Path("a"), list));
  const testutil::ToolRun same = testutil::RunShell("cmp " + ShellQuote(Path("a")) + " " +
                                                    ShellQuote(Path("b")));
  EXPECT_TRUE(same.ok()) << same;
  EXPECT_EQ(progBody(Path("b")).seeds, list);
  EXPECT_EQ(ProgSum(Path("b")), ProgSum(old));

  // An empty list: an 18-byte tail of length 0, found and empty.
  WriteFile(Path("e"), Stream(old, ""));
  const testutil::ToolRun tail =
      testutil::RunShell("tail -c 18 " + ShellQuote(Path("e")) + " | xxd -p");
  ASSERT_TRUE(tail.ok()) << tail;
  // The first eight digits are the length; the other 28 are the 14 bytes of the magic. It begins
  // and ends with a zero byte, so it has to be handled with an explicit size, not as a C string.
  EXPECT_EQ(tail.out, "000000000056494d4f2d53454544532d3100\n");
  const ProgBody e = progBody(Path("e"));
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.seeds, "");
  EXPECT_EQ(e.body, int64_t(body_.size()));

  brova::Result<std::unique_ptr<ProgReader>> missing = ProgWithSeeds(Path("missing"), list);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos)
      << missing.error().Message();
}

TEST_F(ProgramFile, ALongListIsCutAfterItsLastLineFeedWithin1MiB) {
  // 1,048,577 bytes: lines of 16 bytes with the last one running past 1 MiB.
  std::string line = "198.18.0.100000\n";
  std::string seeds;
  while (seeds.size() + line.size() <= kSeedTextMax - 5) seeds += line;
  // Whole lines fill 65,535 * 16 = 1,048,560 bytes. The last line adds 16 letters and a line feed,
  // which lands on byte 1,048,577, one past the limit, so the cut falls back to this size.
  const size_t kept = seeds.size();
  seeds += std::string(kSeedTextMax + 1 - seeds.size() - 1, 'a') + "\n";
  ASSERT_EQ(seeds.size(), kSeedTextMax + 1);
  EXPECT_EQ(cutSeeds(seeds).size(), kept);
  // Without a line feed inside the limit no whole line is left, so the result is empty.
  EXPECT_EQ(cutSeeds(std::string(kSeedTextMax + 1, 'a')), "");
  // A text of exactly the limit is not cut, even without a line feed.
  EXPECT_EQ(cutSeeds(std::string(kSeedTextMax, 'a')).size(), kSeedTextMax);

  WriteFile(Path("p"), body_);
  WriteFile(Path("q"), Stream(Path("p"), seeds));
  const ProgBody q = progBody(Path("q"));
  // ProgWithSeeds was given the uncut list, so it must shorten it itself: progBody rejects a
  // length above the limit and would count the trailer as body.
  EXPECT_TRUE(q.found);
  EXPECT_EQ(q.seeds, seeds.substr(0, kept));
}

}  // namespace
}  // namespace utils
