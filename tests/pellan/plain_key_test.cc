/*
 * Exercises the SSH keys kept unsealed in key/ssh_keys.json beside a plain private.toml. Each test
 * starts from a fresh home with such a key, changes the list through SetSSHPlain and NoteSSHPlain
 * or writes the file directly, then reads it back. PlainSSHRead gives the stored entries as they
 * are, while PlainSSH gives the usable signers and their lines, so the two can differ in length.
 * PlainKey tells whether the home counts as the plain variant at all.
 */
#include "pellan/plain_key.h"

#include <string>

#include <gtest/gtest.h>

#include "keys_test_util.h"

namespace {

namespace app = brova::app;
using keytest::Read;
using keytest::Write;

class PlainKeys : public testing::Test {
 protected:
  void SetUp() override {
    conf_ = keytest::NewConf();
    keytest::WritePlain(dir(), conf_);
  }
  std::string dir() const { return home_.path(); }
  std::string file() const { return dir() + "/key/ssh_keys.json"; }

  testutil::TempDir home_{"vimo-plain"};
  app::KestrumConfig conf_;
};

TEST_F(PlainKeys, TheFileAsTheProjectsJsonWritesIt) {
  // The texts hold what JSON writers treat differently: line breaks, quotes, a letter outside
  // ASCII, and the characters <, > and &. The fixture pins the exact bytes chosen for each.
  const std::vector<pellan::PlainSSHKey> keys = {
      {"-----BEGIN X-----\nabc\n-----END X-----\n", "ssh-ed25519 AAAA a<b>&c"},
      {"\u00e9 \"q\"", "ssh-rsa BBBB"},
  };
  ASSERT_FALSE(pellan::PlainSSHWrite(dir(), keys));
  EXPECT_EQ(Read(file()), Read(std::string(VIMO_FIXTURES) + "/keys/ssh_keys.json"));
  EXPECT_EQ(keytest::Mode(file()), "600");
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  // jq reads the file independently, so an error shared by the project's own writer and reader
  // would still show.
  testutil::CommandResult jq = testutil::RunCommand("jq -c '.[1]' " + file());
  EXPECT_EQ(jq.status, 0);
  EXPECT_EQ(jq.out, "{\"priv\":\"\u00e9 \\\"q\\\"\",\"line\":\"ssh-rsa BBBB\"}\n");
  const std::vector<pellan::PlainSSHKey> back = pellan::PlainSSHRead(dir());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Line, keys[0].Line);
  EXPECT_EQ(back[1].Priv, keys[1].Priv);
  EXPECT_EQ(pellan::EncodePlainSSH({}), "[]");
}

TEST_F(PlainKeys, NoListGivesNothing) {
  // These range from an empty file and a cut-off list to a list whose entry has a number for its
  // key text. Each counts as an empty list, not as an error.
  for (const char* text : {"", "{\"priv\": \"x\"}", "[1, 2]", "null", "[{\"priv\": 5}]", "[{"}) {
    Write(file(), text);
    EXPECT_TRUE(pellan::PlainSSHRead(dir()).empty()) << text;
    EXPECT_TRUE(pellan::PlainSSH(dir()).signers.empty()) << text;
  }
}

TEST_F(PlainKeys, AddingNotingAndDamagedEntries) {
  EXPECT_TRUE(pellan::PlainKey(dir()));
  EXPECT_TRUE(pellan::PlainSSH(dir()).lines.empty());

  // With no key text given, a new key of the named kind is made, and the note ends its line.
  brova::Result<pellan::SshChange> first = pellan::SetSSHPlain(dir(), "", "ecdsa-p256", "laptop");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->line.starts_with("ecdsa-sha2-nistp256 "));
  EXPECT_TRUE(first->line.ends_with(" laptop"));
  ASSERT_EQ(first->keys.signers.size(), 1u);
  EXPECT_EQ(first->keys.lines, std::vector<std::string>{first->line});
  EXPECT_EQ(keytest::Mode(file()), "600");

  // The same key pasted under another note.
  const std::string priv = pellan::PlainSSHRead(dir())[0].Priv;
  const std::string before = Read(file());
  // The note differs, so the duplicate must be found by the key itself; the refusal leaves the
  // file's bytes unchanged.
  brova::Result<pellan::SshChange> twice = pellan::SetSSHPlain(dir(), priv, "", "desk");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "this SSH key is already kept here");
  EXPECT_EQ(Read(file()), before);

  brova::Result<pellan::SshChange> second = pellan::SetSSHPlain(dir(), "", "", "");
  ASSERT_TRUE(second);
  // Without a note, one is built from the first eight characters of the service's public key.
  const std::string did8 = conf_.Services.at("MorvekService").Public.substr(0, 8);
  EXPECT_TRUE(second->line.ends_with(" vimo-" + did8)) << second->line;
  EXPECT_EQ(second->keys.lines.size(), 2u);

  brova::Result<pellan::SshChange> noted = pellan::NoteSSHPlain(dir(), 1, "work");
  ASSERT_TRUE(noted);
  std::vector<pellan::PlainSSHKey> now = pellan::PlainSSHRead(dir());
  EXPECT_EQ(now[0].Line, first->line);
  EXPECT_EQ(now[1].Line, pellan::WithNote(second->line, "work"));
  EXPECT_EQ(noted->line, now[1].Line);
  // Indexes start at 0 and two entries exist, so 2 is the first one past the end.
  for (int64_t bad : {-1, 2}) {
    brova::Result<pellan::SshChange> out_of_range = pellan::NoteSSHPlain(dir(), bad, "x");
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().Message(), "no such SSH key here");
  }

  // A damaged entry stays, is no signer, still blocks its copy and keeps its index.
  now[0].Priv = "damaged";
  ASSERT_FALSE(pellan::PlainSSHWrite(dir(), now));
  pellan::SshKeyList listed = pellan::PlainSSH(dir());
  // The file still has two entries but one line is listed, so a position in this list is not an
  // index into the file: the second entry is at 0 here and at 1 for NoteSSHPlain.
  EXPECT_EQ(listed.lines, std::vector<std::string>{now[1].Line});
  // The stored key text is now unreadable, so the match has to come from the entry's public line.
  EXPECT_EQ(pellan::SetSSHPlain(dir(), priv, "", "").error().Message(), "this SSH key is already kept here");
  brova::Result<pellan::SshChange> on_damaged = pellan::NoteSSHPlain(dir(), 0, "");
  ASSERT_TRUE(on_damaged);
  EXPECT_EQ(pellan::PlainSSHRead(dir())[0].Priv, "damaged");
  EXPECT_EQ(on_damaged->keys.lines.size(), 1u);
}

TEST_F(PlainKeys, NoPlainKeyNoKeys) {
  std::filesystem::remove(dir() + "/key/private.toml");
  EXPECT_FALSE(pellan::PlainKey(dir()));
  EXPECT_EQ(pellan::SetSSHPlain(dir(), "", "", "").error().Message(), "no key on this device");
}

TEST_F(PlainKeys, AReadableSealedFileIsNotThePlainVariant) {
  Write(dir() + "/key/enc_private.toml", pellan::SealConf(conf_, keytest::kPass, keytest::kCheap).value());
  // private.toml is still there; a sealed file that parses takes precedence over it, and one that
  // does not parse is passed over.
  EXPECT_FALSE(pellan::PlainKey(dir()));
  Write(dir() + "/key/enc_private.toml", "not toml [");
  EXPECT_TRUE(pellan::PlainKey(dir()));
}

}  // namespace
