/*
 * Checks the sealing of a key configuration under a passphrase, its opening again, and the SSH
 * keys kept in the same file. SealConf turns a configuration into TOML text and OpenConf turns it
 * back, while DecodeEnc and EncodeEnc let a test change single fields in between. EncGCM gives the
 * cipher that belongs to a decoded file and its passphrase, so a test can seal contents of its own
 * that the same passphrase opens. The file's Public goes into the seal as additional data, which
 * is why an edit to it reads as a wrong passphrase. A Python script makes and opens the same
 * format, so the layout does not rest on the C++ code alone.
 */
#include "pellan/enc_key_file.h"

#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/hex.h"
#include "keys_test_util.h"
#include "pellan/key_errors.h"
#include "pellan/ssh_creds.h"

namespace {

namespace app = brova::app;
using keytest::kCheap;
using keytest::kPass;
using keytest::NewConf;

// The script is called with open, make or ssh; what it prints is compared with the C++ result or
// fed back into it.
const std::string kRef = std::string(VIMO_SOURCE_DIR) + "/tests/pellan/enc_file_ref.py";

brova::ByteView Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// SealConf gets no cost here, so the Time, Memory and Threads lines below pin the default cost. A
// change of that default has to change this test too.
TEST(EncFile, FreshFileLayoutAndOutsideOpening) {
  const app::KestrumConfig c = NewConf();
  const std::string text = pellan::SealConf(c, kPass).value();  // the real cost
  const std::string key_text = keytest::KeyText(c);
  const std::string did = c.Services.at("MorvekService").Public;
  std::vector<std::string> lines;
  // Cuts the text at its line feeds. A last line without one makes find return npos, and the
  // ASSERT then leaves the test before npos is used as a position.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "# Your private key, encrypted with your passphrase (argon2id, AES-256-GCM).");
  EXPECT_EQ(lines[1], "# Without the passphrase no one can open it, you included.");
  EXPECT_EQ(lines[2], "Public = \"" + did + "\"");
  EXPECT_EQ(lines[3], "Time = 3");
  EXPECT_EQ(lines[4], "Memory = 65536");
  EXPECT_EQ(lines[5], "Threads = 4");
  // Two hex digits stand for one byte: 32 digits are a 16-byte salt, and the 24 digits of the
  // nonce below are the 12 bytes that OpenConf insists on.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("Salt = \"[0-9a-f]{32}\""))) << lines[6];
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("Nonce = \"[0-9a-f]{24}\""))) << lines[7];
  // GCM output is as long as its input plus a 16-byte tag, and hex doubles both. A key text of 100
  // bytes would give 2 * 100 + 32 = 232 digits.
  EXPECT_TRUE(std::regex_match(lines[8], std::regex("Cipher = \"[0-9a-f]{" +
                                                    std::to_string(2 * key_text.size() + 32) + "}\"")));

  testutil::TempDir dir("vimo-enc");
  const std::string path = dir.path() + "/enc_private.toml";
  keytest::Write(path, text);
  // The script must print the key text byte for byte, so an extra line feed at its end would
  // already fail the comparison.
  testutil::CommandResult py = keytest::Python(kRef + " open " + path + " '" + kPass + "'");
  EXPECT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, key_text);

  brova::Result<app::KestrumConfig> back = pellan::OpenConf(text, kPass);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(keytest::KeyText(*back), key_text);
  brova::Result<app::KestrumConfig> wrong = pellan::OpenConf(text, "correct horse battery!");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(pellan::ErrWrongPass()));
}

// Shows that OpenConf derives the key with the cost written in the file and not with its own
// default. The cost 1 8 1 is the lowest the range allows, since one thread needs at least 8 KiB.
TEST(EncFile, AFileMadeElsewhereWithItsOwnCostOpens) {
  const app::KestrumConfig c = NewConf();
  testutil::TempDir dir("vimo-enc");
  keytest::Write(dir.path() + "/key.toml", keytest::KeyText(c));
  testutil::CommandResult made = keytest::Python(kRef + " make " + dir.path() + "/key.toml '" + kPass +
                                                 "' 1 8 1 " + c.Services.at("MorvekService").Public);
  ASSERT_EQ(made.status, 0) << made.out;
  brova::Result<app::KestrumConfig> back = pellan::OpenConf(made.out, kPass);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(keytest::KeyText(*back), keytest::KeyText(c));
}

// Swaps the whole line of a top-level key. The value is put in as raw TOML, so a string must bring
// its own quotes. The key has to be present: for a missing one, npos + 1 is 0 and the first line
// would be replaced.
std::string Set(std::string text, const std::string& key, const std::string& value) {
  // The line feed in the search ties the match to the start of a line, and the + 1 steps over it
  // so that it stays in the text.
  const size_t at = text.find("\n" + key + " = ") + 1;
  const size_t end = text.find('\n', at);
  return text.replace(at, end - at, key + " = " + value);
}

// Each case spoils one sound file and opens it with the right passphrase, so the refusal comes
// from the edit. Dropping two digits of the nonce leaves 11 bytes, and a bad salt together with a
// bad cipher must report both errors, the salt's first.
TEST(EncFile, Refusals) {
  const app::KestrumConfig c = NewConf();
  const std::string good = pellan::SealConf(c, kPass, kCheap).value();
  const pellan::EncFile f = pellan::DecodeEnc(good).value();
  // The lower limit of Memory moves with Threads: two threads need 16 KiB, so the case with 15 is
  // refused although 15 would do for one thread.
  const std::string range =
      "enc_private.toml: Argon2id parameters out of range (Time 1..10, Memory 8×Threads..1048576 KiB, "
      "Threads 1..16)";
  // The same DID in capitals names the same key, but the seal covers the exact bytes of Public, so
  // even this edit must fail.
  std::string upper = f.Public;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The message must start with want; wrong_pass tells whether the error must also be
  // ErrWrongPass. Damage that shows only when the seal is checked counts as a wrong passphrase,
  // while bad ranges, lengths, hex or TOML must not.
  struct Case {
    std::string name, text, want;
    bool wrong_pass = false;
  } cases[] = {
      {"4 GiB of memory", Set(good, "Memory", "4194304"), range},
      {"four billion passes", Set(good, "Time", "4000000000"), range},
      {"300 threads", Set(good, "Threads", "300"), range},
      {"no passes", Set(good, "Time", "0"), range},
      {"no threads", Set(good, "Threads", "0"), range},
      {"less memory than 8 per thread", Set(Set(good, "Threads", "2"), "Memory", "15"), range},
      {"an 11-byte nonce", Set(good, "Nonce", "\"" + f.Nonce.substr(2) + "\""),
       "enc_private.toml: the nonce is not 12 bytes"},
      {"no hexadecimal", Set(Set(good, "Salt", "\"zz\""), "Cipher", "\"abc\""),
       "encoding/hex: invalid byte: U+007A 'z'\nencoding/hex: odd length hex string"},
      {"a cipher shorter than its tag", Set(good, "Cipher", "\"00ff\""), "wrong passphrase", true},
      {"an edited Public", Set(good, "Public", "\"" + upper + "\""), "wrong passphrase", true},
      {"an edited salt", Set(good, "Salt", "\"" + std::string(32, '0') + "\""), "wrong passphrase", true},
      {"not TOML", good.substr(0, good.size() / 2), "line "},
  };
  for (const Case& k : cases) {
    brova::Result<app::KestrumConfig> got = pellan::OpenConf(k.text, kPass);
    ASSERT_FALSE(got) << k.name;
    EXPECT_TRUE(got.error().Message().starts_with(k.want)) << k.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Is(pellan::ErrWrongPass()), k.wrong_pass) << k.name;
  }
}

// The error must be ErrNoMatch and not ErrWrongPass: decryption succeeds, and the refusal comes
// from comparing the DID inside with the one outside.
TEST(EncFile, TheSealedKeyMustListTheFilesDid) {
  app::KestrumConfig c = NewConf();
  const std::string good = pellan::SealConf(c, kPass, kCheap).value();
  pellan::EncFile f = pellan::DecodeEnc(good).value();
  // Sealed properly, but the key inside lists another DID than the file.
  pellan::AesGcm cipher = pellan::EncGCM(f, kPass).value();
  app::KestrumConfig other = NewConf();
  const std::string inner = keytest::KeyText(other);
  // Nonce and Public are those of the file, so the tag holds when OpenConf checks it. With the
  // other key's DID as additional data the test would stop at the passphrase error instead.
  f.Cipher = brova::HexEncode(
      cipher.Seal(brova::HexDecode(f.Nonce).value(), Bytes(inner), Bytes(f.Public)).value());
  brova::Result<app::KestrumConfig> got = pellan::OpenConf(pellan::EncodeEnc(f).value(), kPass);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(pellan::ErrNoMatch()));
}

// The limit is 12 bytes, although the message speaks of characters: "eleven char" has 11 and is
// refused, "twelve chars" has 12 and passes.
TEST(EncFile, PassphraseRuleCountsBytes) {
  const app::KestrumConfig c = NewConf();
  brova::Result<std::string> short_one = pellan::SealConf(c, "eleven char", kCheap);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().Message(), "passphrase: at least 12 characters");
  EXPECT_TRUE(pellan::SealConf(c, "twelve chars", kCheap));
  // 4 * 3 = 12 bytes, just enough; a count of characters would give 4 and refuse it.
  const std::string four_wide = "\u20ac\u20ac\u20ac\u20ac";  // four characters of three bytes
  brova::Result<std::string> wide = pellan::SealConf(c, four_wide, kCheap);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(pellan::OpenConf(*wide, four_wide));
}

TEST(EncFile, FolderTests) {
  testutil::TempDir dir("vimo-enc");
  // KeyExists takes the key folder itself, while ReadEnc and UnlockEnc further down take the
  // folder above it and look in key/ on their own.
  const std::string key = dir.path() + "/key";
  EXPECT_FALSE(pellan::KeyExists(key));
  keytest::Write(key + "/public.toml", "");
  // A public.toml alone is no key. Either private file is enough, the plain or the sealed one, and
  // empty files count because their contents are not looked at.
  EXPECT_FALSE(pellan::KeyExists(key));
  keytest::Write(key + "/private.toml", "");
  EXPECT_TRUE(pellan::KeyExists(key));
  keytest::Write(key + "/enc_private.toml", "");
  EXPECT_TRUE(pellan::KeyExists(key));
  std::filesystem::remove(key + "/private.toml");
  EXPECT_TRUE(pellan::KeyExists(key));

  EXPECT_TRUE(pellan::ReadEnc(dir.path() + "/none").error().Message().starts_with("open "));
  const app::KestrumConfig c = NewConf();
  keytest::Write(key + "/enc_private.toml", pellan::SealConf(c, kPass, kCheap).value());
  EXPECT_EQ(pellan::ReadEnc(dir.path()).value().Public, c.Services.at("MorvekService").Public);
  EXPECT_EQ(keytest::KeyText(pellan::UnlockEnc(dir.path(), kPass).value()), keytest::KeyText(c));
}

// One non-empty variable of the two turns touch on, whatever its text; an empty value counts like
// an unset one.
TEST(EncFile, TouchOn) {
  struct Case {
    const char *phone, *touch;
    bool on;
  } cases[] = {{nullptr, nullptr, false}, {"", "", false}, {"1", nullptr, true}, {"", "yes", true}};
  for (const Case& k : cases) {
    // A null pointer in the table means unset. Both variables are set or cleared for each case, so
    // nothing carries over from the case before.
    k.phone ? ::setenv("ZORVANE_PHONE", k.phone, 1) : ::unsetenv("ZORVANE_PHONE");
    k.touch ? ::setenv("ZORVANE_TOUCH", k.touch, 1) : ::unsetenv("ZORVANE_TOUCH");
    EXPECT_EQ(pellan::TouchOn(), k.on);
  }
  ::unsetenv("ZORVANE_PHONE");
  ::unsetenv("ZORVANE_TOUCH");
}

// The older form keeps one SSH key in three flat fields, the newer one a list of [[SSH]] tables.
// Reading accepts both, and adding a key turns the first into the second.
TEST(SealedSSH, OlderSingleKeyComesFirstAndMovesIntoTheArray) {
  const app::KestrumConfig c = NewConf();
  pellan::EncFile f = pellan::DecodeEnc(pellan::SealConf(c, kPass, kCheap).value()).value();
  pellan::AesGcm cipher = pellan::EncGCM(f, kPass).value();
  // The older form, as an earlier version wrote it.
  const std::string old_priv = "old private key", old_line = "ssh-ed25519 AAAA old";
  const brova::Bytes nonce = pellan::SecureRandom(12).value();
  f.SSHPublic = old_line;
  f.SSHNonce = brova::HexEncode(nonce);
  // The public line is the additional data of an SSH entry, as the DID is for the main key, so the
  // line and its cipher must stay together.
  f.SSHCipher = brova::HexEncode(cipher.Seal(nonce, Bytes(old_priv), Bytes(old_line)).value());
  // Copied now because SshSeal empties the three flat fields.
  const pellan::SshCred old{f.SSHPublic, f.SSHNonce, f.SSHCipher};
  std::vector<pellan::SshCred> listed = pellan::SshCreds(f);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Cipher, old.Cipher);

  ASSERT_FALSE(pellan::SshSeal(f, cipher, Bytes("new private key"), "ssh-ed25519 BBBB new"));
  EXPECT_TRUE(f.SSHPublic.empty() && f.SSHNonce.empty() && f.SSHCipher.empty());
  ASSERT_EQ(f.SSH.size(), 2u);
  // The old entry moves over unchanged, without being sealed again, and stays ahead of the new
  // one.
  EXPECT_EQ(f.SSH[0].Public, old.Public);
  EXPECT_EQ(f.SSH[0].Nonce, old.Nonce);
  EXPECT_EQ(f.SSH[0].Cipher, old.Cipher);

  const std::string text = pellan::EncodeEnc(f).value();
  EXPECT_EQ(text.find("SSHPublic"), std::string::npos);
  // The expected text stops after the new entry's Public, since the nonce and cipher that SshSeal
  // made are not known here.
  const std::string tail = "\n\n[[SSH]]\n  Public = \"" + old.Public + "\"\n  Nonce = \"" + old.Nonce +
                           "\"\n  Cipher = \"" + old.Cipher + "\"\n\n[[SSH]]\n  Public = \"ssh-ed25519 BBBB new\"\n";
  EXPECT_NE(text.find(tail), std::string::npos) << text;

  brova::Result<std::vector<pellan::SshPlain>> opened =
      pellan::SshOpenAll(pellan::DecodeEnc(text).value(), kPass);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ(std::string((*opened)[0].priv.begin(), (*opened)[0].priv.end()), old_priv);
  EXPECT_EQ((*opened)[1].line, "ssh-ed25519 BBBB new");
  // Adding SSH entries must leave the main key as it was, opening with the same passphrase.
  EXPECT_TRUE(pellan::OpenConf(text, kPass));

  testutil::TempDir dir("vimo-enc");
  keytest::Write(dir.path() + "/enc_private.toml", text);
  // The last argument picks the entry, counted from 0, so 1 is the new key.
  testutil::CommandResult py = keytest::Python(kRef + " ssh " + dir.path() + "/enc_private.toml '" +
                                               kPass + "' 1");
  EXPECT_EQ(py.out, "new private key");

  // A note changed by hand no longer opens.
  pellan::EncFile edited = pellan::DecodeEnc(text).value();
  edited.SSH[1].Public += " laptop";
  brova::Result<std::vector<pellan::SshPlain>> refused = pellan::SshOpenAll(edited, kPass);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(pellan::ErrWrongPass()));
  EXPECT_TRUE(pellan::SshOpenAll(pellan::DecodeEnc(text).value(), "another passphrase").error().Is(
      pellan::ErrWrongPass()));
}

// Without SSH entries there is no seal to try the passphrase on, so SshOpenAll succeeds with an
// empty list. Its success therefore does not prove that a passphrase is right.
TEST(SealedSSH, NoKeysOpenWithAnyPassphrase) {
  const pellan::EncFile f = pellan::DecodeEnc(pellan::SealConf(NewConf(), kPass, kCheap).value()).value();
  brova::Result<std::vector<pellan::SshPlain>> none = pellan::SshOpenAll(f, "whatever");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
