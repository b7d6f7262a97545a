#include "api/unicode_space.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, Cases) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", ""},
      {"white space only", " \t\r\n\v\f", ""},
      {"ASCII around", " \tkey = 1 \r\n", "key = 1"},
      {"inner space kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"no-break spaces at both ends", "\xC2\xA0x\xE2\x80\x83", "x"},
      {"ideographic space behind ASCII", "x\xE3\x80\x80 \t", "x"},
      {"only wide spaces", "\xE2\x80\xA8\xE3\x80\x80", ""},
      // An invalid byte is no space; nor is a lone byte of a space's sequence.
      {"invalid byte at the end", "x \xFF", "x \xFF"},
      {"cut short sequence at the end", "x\xE3\x80", "x\xE3\x80"},
      {"lone 0x85 byte", "\x85x\x85", "\x85x\x85"},
      {"NEL as a code point", "\xC2\x85x\xC2\x85", "x"},
      {"one letter", "é", "é"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(std::string(api::TrimSpace(k.text)), k.want) << k.name;
  }
  // The result is a view into the text.
  const std::string_view text = "  ab  ";
  EXPECT_EQ(api::TrimSpace(text).data(), text.data() + 2);
}

}  // namespace
