/*
 * Checks that a private key belongs to the DID it is listed under, from a configuration in memory
 * up to the command that reports on the files in a home. ComputedDID works the DID out of the
 * private key, ListedPublic reads the first entry of a group file, and ListedOK brings the two
 * together. PlainMatch does this for the files of a home, and CheckKeyIn puts the outcome into a
 * line of text and a status. SplitPlainPair takes one pasted text apart into the public and the
 * private file and accepts it only when the halves fit. Where a function returns a plain error,
 * false means that it found nothing wrong.
 */
#include "pellan/key_check.h"

#include <stdlib.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "brova/app/hex_keys.h"
#include "brova/app/toml_codec.h"
#include "keys_test_util.h"
#include "pellan/key_errors.h"

namespace {

namespace app = brova::app;
using keytest::NewConf;

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(KeyCheck, ComputedDid) {
  const app::KestrumConfig base = NewConf(), other = NewConf();
  const std::string did = base.Services.at("MorvekService").Public;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything; the second key is
    // handed in as an argument instead.
    void (*edit)(app::KestrumConfig&, const app::KestrumConfig& other);
    // With no_match false and error_prefix empty the case must succeed. A missing service counts
    // as a mismatch, while a bad private key or suite keeps its own error.
    bool no_match;
    std::string error_prefix;  // another error, when not empty
  } cases[] = {
      {"as made", [](app::KestrumConfig&, const app::KestrumConfig&) {}, false, ""},
      {"upper-case DID",
       [](app::KestrumConfig& c, const app::KestrumConfig&) {
         c.Services["MorvekService"].Public = Upper(c.Services["MorvekService"].Public);
       },
       false, ""},
      {"another key's private",
       [](app::KestrumConfig& c, const app::KestrumConfig& o) {
         c.Services["MorvekService"].Private = o.Services.at("MorvekService").Private;
       },
       true, ""},
      {"no node service",
       [](app::KestrumConfig& c, const app::KestrumConfig&) { c.Services.erase("MorvekService"); },
       true, ""},
      {"private not hex",
       [](app::KestrumConfig& c, const app::KestrumConfig&) { c.Services["MorvekService"].Private = "zz"; },
       false, "encoding/hex: invalid byte"},
      {"unknown suite",
       [](app::KestrumConfig& c, const app::KestrumConfig&) { c.Services["MorvekService"].Suite = "Ed448"; },
       false, "key group lookup: "},
  };
  for (const Case& k : cases) {
    // Each case edits a copy, so one edit does not reach the next.
    app::KestrumConfig c = base;
    k.edit(c, other);
    brova::Result<std::string> got = pellan::ComputedDID(c);
    if (!k.no_match && k.error_prefix.empty()) {
      ASSERT_TRUE(got) << k.name << ": " << got.error().Message();
      // The result is the DID as computed, not as listed: for the upper-case case it still equals
      // the original spelling.
      EXPECT_EQ(*got, did) << k.name;
      EXPECT_FALSE(pellan::KeyOK(c)) << k.name;
      continue;
    }
    ASSERT_FALSE(got) << k.name;
    if (k.no_match) {
      EXPECT_TRUE(got.error().Is(pellan::ErrNoMatch())) << k.name;
      EXPECT_EQ(got.error().Message(), "this private key does not generate the listed public key");
    } else {
      EXPECT_TRUE(got.error().Message().starts_with(k.error_prefix)) << k.name << ": " << got.error().Message();
      // A key that cannot be read must not be reported as one that belongs to somebody else.
      EXPECT_FALSE(got.error().Is(pellan::ErrNoMatch())) << k.name;
    }
  }
}

TEST(KeyCheck, ListedPublicReadsTheFirstEntry) {
  const app::KestrumConfig a = NewConf(), b = NewConf();
  std::string text = keytest::PublicText(a) + keytest::PublicText(b);
  // Goes in before the first Suite, so the first entry gets a Public of its own next to that of
  // its node service. It comes back in lower case, as "abcd".
  text.insert(text.find("  Suite"), "  Public = \"ABCD\"\n");
  pellan::ListedEntry l = pellan::ListedPublic(text);
  EXPECT_TRUE(l.found);
  EXPECT_EQ(l.Public, "abcd");
  EXPECT_EQ(l.Services.at("MorvekService").Public, a.Services.at("MorvekService").Public);
  // Empty text, an empty list, broken TOML and a value of the wrong type all come back as not
  // found, with no separate parse error.
  for (const char* bad : {"", "servers = []", "[[servers]\n", "servers = 3"}) {
    EXPECT_FALSE(pellan::ListedPublic(bad).found) << bad;
  }
  // Only the first entry counts; its own Public plays no part.
  EXPECT_FALSE(pellan::ListedOK(text, a));
  // The key of b is in the text, but in the second entry, so it must not match.
  EXPECT_TRUE(pellan::ListedOK(text, b).Is(pellan::ErrNoMatch()));
  EXPECT_TRUE(pellan::ListedOK("nothing", a).Is(pellan::ErrNoMatch()));
}

class KeyFiles : public testing::Test {
 protected:
  testutil::TempDir home_{"vimo-keycheck"};
  std::string dir() const { return home_.path(); }
  // Returns the printed text and leaves the status in status_, so status_ speaks of the latest
  // call and is read after it.
  std::string Check() {
    std::ostringstream out;
    status_ = pellan::CheckKeyIn(dir(), out);
    return out.str();
  }
  // Stays -1 until Check has run, a value the tests expect from no call.
  int status_ = -1;
};

TEST_F(KeyFiles, PlainMatchAndCheckKey) {
  const app::KestrumConfig c = NewConf();
  const std::string nothing = "No plain key here: " + dir() + "/key/private.toml\n";
  // A missing plain key is no failure: the command says so and ends with status 0. Status 1 is
  // kept for a key that was found and does not pass.
  EXPECT_EQ(Check(), nothing);
  EXPECT_EQ(status_, 0);
  // A sealed key beside no plain one is still no plain key.
  keytest::Write(dir() + "/key/enc_private.toml", "Cipher = \"00\"\n");
  EXPECT_EQ(Check(), nothing);
  EXPECT_EQ(status_, 0);

  keytest::WritePlain(dir(), c);
  EXPECT_FALSE(pellan::PlainMatch(dir()));
  EXPECT_EQ(Check(), "OK: the private key computes the listed public key\n");
  EXPECT_EQ(status_, 0);

  // The command itself works on the program home.
  ::setenv("ZORVANE_HOME", dir().c_str(), 1);
  std::ostringstream home_out;
  EXPECT_EQ(pellan::CheckKey(home_out), 0);
  EXPECT_EQ(home_out.str(), "OK: the private key computes the listed public key\n");
  ::unsetenv("ZORVANE_HOME");

  // The listed DID in other letters still matches.
  std::string pub = keytest::PublicText(c);
  const std::string did = c.Services.at("MorvekService").Public;
  // The replaced text has the same length, and the comparison must ignore the case of the hex
  // digits.
  pub.replace(pub.find(did), did.size(), Upper(did));
  keytest::Write(dir() + "/key/public.toml", pub);
  EXPECT_FALSE(pellan::PlainMatch(dir()));

  // Another key's group file.
  keytest::Write(dir() + "/key/public.toml", keytest::PublicText(NewConf()));
  EXPECT_TRUE(pellan::PlainMatch(dir()).Is(pellan::ErrNoMatch()));
  EXPECT_EQ(Check(), "FAIL: this private key does not generate the listed public key\n");
  EXPECT_EQ(status_, 1);

  // Without a group file the key must compute its own DID.
  std::filesystem::remove(dir() + "/key/public.toml");
  // With public.toml gone the key is measured against the DID in its own file, which still fits.
  EXPECT_FALSE(pellan::PlainMatch(dir()));
  // Keeps the listed DID but takes the private half of a new key, so the check without a group
  // file has something to refuse.
  app::KestrumConfig broken = c;
  broken.Services["MorvekService"].Private = NewConf().Services.at("MorvekService").Private;
  keytest::Write(dir() + "/key/private.toml", keytest::KeyText(broken));
  EXPECT_TRUE(pellan::PlainMatch(dir()).Is(pellan::ErrNoMatch()));

  // Unreadable TOML ends with FAIL and status 1 like a mismatch, but with the decoder's message.
  keytest::Write(dir() + "/key/private.toml", "not = [toml");
  EXPECT_TRUE(Check().starts_with("FAIL: toml decoding: "));
  EXPECT_EQ(status_, 1);
}

TEST(KeyCheck, PlainPrivateText) {
  EXPECT_TRUE(pellan::PlainPrivateText("Private = \"x\""));
  // The name must be written exactly as Private. A text that also has Cipher or Nonce is taken for
  // a sealed key and not for a plain one.
  EXPECT_FALSE(pellan::PlainPrivateText("private = \"x\""));
  EXPECT_FALSE(pellan::PlainPrivateText("Private = 1\nCipher = 2"));
  EXPECT_FALSE(pellan::PlainPrivateText("Private = 1\nNonce = 2"));
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. Turning "\n" into "\r\n" in "a\nb" writes at 1
  // and continues at 3; from 2 it would find the same line feed again without end. An empty from
  // would not end either.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(SplitPlainPair, Cases) {
  const app::KestrumConfig a = NewConf(), b = NewConf();
  const std::string pub = keytest::PublicText(a), priv = keytest::KeyText(a);
  const std::string other_pub = keytest::PublicText(b);
  std::string padded = "\n\n" + priv + "\n\n" + pub;  // blank lines up to exactly 2000 lines
  // Counts the piece after the last line feed as a line too. A text with 40 line feeds has 41
  // lines and gets 1959 more, which makes 1999 line feeds and 2000 lines. The text must be shorter
  // than that beforehand, as the subtraction is unsigned.
  const size_t lines = static_cast<size_t>(std::count(padded.begin(), padded.end(), '\n')) + 1;
  padded += std::string(2000 - lines, '\n');
  struct Case {
    std::string name, text;
    bool splits;
  } cases[] = {
      {"public first", pub + priv, true},
      {"private first", priv + pub, true},
      {"blank lines around", "\n \n" + priv + "\n\t\n" + pub + "\n\n", true},
      {"CRLF", Replace(pub + priv, "\n", "\r\n"), true},
      {"lone CR", Replace(priv + pub, "\n", "\r"), true},
      {"2000 lines", padded, true},
      {"2001 lines", padded + "\n", false},
      {"halves of two keys", other_pub + priv, false},
      {"Cipher in the private half", pub + priv + "Cipher = \"00\"\n", false},
      {"Nonce inside the private text", pub + Replace(priv, "Description = \"\"", "Description = \"Nonce\""),
       false},
      // The entry's name written with an escape still names it, in either half.
      {"escaped entry names", Replace(pub, "MorvekService", "\"Morvek\\u0053ervice\"") +
                                  Replace(priv, "MorvekService", "\"Morvek\\u0053ervice\""),
       true},
      {"no entry in the public half", Replace(pub, "MorvekService", "OtherService") + priv, false},
      {"public half only", pub, false},
      {"nothing", "", false},
  };
  for (const Case& k : cases) {
    std::optional<pellan::PlainPair> got = pellan::SplitPlainPair(k.text);
    // An ASSERT, because the checks below use the value and make sense only when the split went as
    // expected.
    ASSERT_EQ(got.has_value(), k.splits) << k.name;
    if (!got) continue;
    // The halves are the two files, whatever their order and line ends were.
    EXPECT_TRUE(pellan::ListedOK(got->public_text,
                                 app::DecodeToml<app::KestrumConfig>(got->private_text).value())
                    .ok())
        << k.name;
    EXPECT_TRUE(got->public_text.find("[[servers]]") != std::string::npos) << k.name;
    EXPECT_TRUE(got->private_text.ends_with("\n")) << k.name;
    // The group entry must not be left in the private half, whichever half came first.
    EXPECT_EQ(got->private_text.find("[[servers]]"), std::string::npos) << k.name;
  }
}

}  // namespace
