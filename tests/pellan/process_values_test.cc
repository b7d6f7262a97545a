#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pellan/key_errors.h"
#include "pellan/persona_name.h"
#include "pellan/stdin_lines.h"

namespace {

TEST(LineReader, HandsOutLineByLineWhatWasReadAhead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "yes\nmy passphrase\r\n\nlast without end";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  pellan::LineReader reader(fds[0]);
  EXPECT_EQ(reader.ReadLine(), "yes\n");
  EXPECT_EQ(reader.ReadLine(), "my passphrase\r\n");
  EXPECT_EQ(reader.ReadLine(), "\n");
  EXPECT_EQ(reader.ReadLine(), "last without end");
  EXPECT_EQ(reader.ReadLine(), "");
  ::close(fds[0]);
  EXPECT_EQ(&pellan::Stdin(), &pellan::Stdin());
}

TEST(PersonaName, WholeTextMatches) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"abcd_ef01", true},
      {"abcd_ef01-2", true},
      {"abcd_ef01-123456789012345678901234567890", true},
      {std::string(140, 'a'), true},
      {std::string(141, 'a'), false},
      {"", false},
      {"-2", false},
      {"abcd-", false},
      {"abcd-2-3", false},
      {"ABCD_EF01", false},
      {"abcg", false},
      {"abcd\n", false},
      {"abcd-2\n", false},
      {"../abcd", false},
      {"ab/cd", false},
  };
  for (const Case& k : cases) EXPECT_EQ(pellan::IsPersonaName(k.name), k.ok) << k.name;
}

TEST(KeyErrors, OneValueEach) {
  EXPECT_EQ(pellan::ErrNoMatch().Message(), "this private key does not generate the listed public key");
  EXPECT_EQ(pellan::ErrWrongPass().Message(), "wrong passphrase");
  EXPECT_TRUE(pellan::ErrNoMatch().Same(pellan::ErrNoMatch()));
  // The same text is not the same error.
  EXPECT_FALSE(brova::Error::New("wrong passphrase").Is(pellan::ErrWrongPass()));
  EXPECT_TRUE(brova::Error::Wrap("outer: wrong passphrase", pellan::ErrWrongPass()).Is(pellan::ErrWrongPass()));
}

}  // namespace
