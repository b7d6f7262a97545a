/*
 * Pins which names are accepted and the exact message for a refused one, then how an ID and an IP
 * are cut out of column entries and addresses. The tests are tables of text in and text out, and
 * an empty message from NameErr means the name is fine. The messages are compared whole, so a
 * change of wording in the code needs the same change here.
 */
#include "blockchain/model/names.h"

#include <gtest/gtest.h>

#include <string>

#include "blockchain/model/column_entry.h"
#include "blockchain/model/records.h"

namespace blockchain {
namespace {

// Accepted names may use any of several scripts, as long as the text is valid UTF-8, lower case
// and at most 32 characters. Character messages carry the code point in hex with at least four
// digits, such as U+00AD and U+E0041.
TEST(NameErr, Table) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"alice", ""},
      {"ålice-ü_1", ""},
      {"名前", ""},
      {"a\u200dz", ""},  // a joiner is allowed
      {"a\u200cz", ""},  // so is a non-joiner
      {std::string(32, 'x'), ""},
      {"", "an empty name"},
      {"ab\xff", "not UTF-8 text"},
      {"\xc0\xaf", "not UTF-8 text"},      // overlong
      {"\xed\xa0\x80", "not UTF-8 text"},  // a surrogate
      {std::string(33, 'x'), "33 characters: a name has at most 32"},
      {"Alice", "not lower case"},
      {"ÅLICE", "not lower case"},
      {"σοφία", ""},
      {"ΣΟΦΊΑ", "not lower case"},
      {"a b", "no spaces or control characters"},
      {"a\tb", "no spaces or control characters"},
      {"a\u00a0b", "no spaces or control characters"},
      {"a\u3000b", "no spaces or control characters"},
      {"a\x7f", "no spaces or control characters"},
      {"a\u0085", "no spaces or control characters"},
      {"a\u200bz", "an invisible character U+200B"},
      {"\u00adz", "an invisible character U+00AD"},
      {"z\U000E0041", "an invisible character U+E0041"},
      {"\ufb01x", "a display form U+FB01: type the plain letter"},
      {"\uff41", "a display form U+FF41: type the plain letter"},
      {"a\ufe70", "a display form U+FE70: type the plain letter"},
      // The first failing character decides.
      {"x\u200b \ufb01", "an invisible character U+200B"},
      {"x\ufb01\u200b", "a display form U+FB01: type the plain letter"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameErr(c.name), c.want) << c.name;
}

// 32 letters of two bytes make 64 bytes and still pass, so a limit on size() would wrongly refuse
// this name. One more letter gives 33 characters.
TEST(NameErr, CountsCharactersNotBytes) {
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "ж";  // two bytes each
  EXPECT_EQ(NameErr(thirty_two), "");
  EXPECT_EQ(NameErr(thirty_two + "ж"), "33 characters: a name has at most 32");
}

TEST(ColumnEntries, ColEntryID) {
  struct Case {
    std::string entry;
    std::string want;
  };
  // The part from the last '|' goes first, which is why "ab|cd|12" keeps "ab|cd". What is left is
  // then cut at its first '@', so "a@b@c|1" gives "a". An entry without either mark comes back
  // whole.
  const Case cases[] = {
      {"abcd|12", "abcd"},
      {"abcd@1.2.3.4:17939|12", "abcd"},
      {"abcd@[::1]:17939|12", "abcd"},
      {"abcd", "abcd"},
      {"abcd@1.2.3.4:5", "abcd"},
      {"ab|cd|12", "ab|cd"},
      {"a@b@c|1", "a"},
      {"|5", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ColEntryID(c.entry), c.want) << c.entry;
}

TEST(ColumnEntries, IpOf) {
  struct Case {
    std::string address;
    std::string want;
  };
  // Outer white space is trimmed, including the Unicode spaces U+00A0 and U+3000, and then host
  // and port are split. Text that cannot be split comes back trimmed but otherwise unchanged, so
  // "[::1]" keeps its brackets while "[::1]:80" loses them.
  const Case cases[] = {
      {"1.2.3.4:17939", "1.2.3.4"},
      {"  1.2.3.4:17939 \n", "1.2.3.4"},
      {"1.2.3.4", "1.2.3.4"},
      {" 1.2.3.4 ", "1.2.3.4"},
      {"[::1]:80", "::1"},
      {"::1", "::1"},  // too many colons: no split
      {"[::1]", "[::1]"},
      {"host:", "host"},
      {":80", ""},
      {"a[b]:1", "a[b]:1"},
      {"[a]b:1", "[a]b:1"},
      {"\u00a01.2.3.4:1\u3000", "1.2.3.4"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ipOf(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace blockchain
