// The encrypt command at function level: its refusals, the sealing of the plain key with its
// SSH keys, and the wipe of the plain files.
#include "pellan/encrypt_key.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "keys_test_util.h"
#include "pellan/key_check.h"
#include "pellan/plain_key.h"
#include "pellan/ssh_creds.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::kCheap;
using keytest::AllZero;
using keytest::kPass;
using keytest::Read;

// Answers the prompts from a list; none once it is used up. Keeps the prompts.
struct Typed {
  // An entry of nullopt is a prompt that gets no answer, which is not the same as an empty
  // passphrase.
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> prompts;
  // The reader holds a pointer to this object, so the object must stay in place while the reader
  // is in use. The prompt is noted before the answer is looked up, so an unanswered one is
  // recorded too.
  pellan::PassReader Reader() {
    return [this](std::string_view prompt) -> std::optional<std::string> {
      prompts.emplace_back(prompt);
      if (answers.empty()) return std::nullopt;
      std::optional<std::string> a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// Gives each test a new home with a freshly made plain key and its group file, so a test may spoil
// or wipe them freely.
class Encrypt : public testing::Test {
 protected:
  void SetUp() override {
    conf_ = keytest::NewConf();
    keytest::WritePlain(home(), conf_);
  }
  const std::string& home() const { return home_.path(); }
  std::string key(const std::string& name) const { return home() + "/key/" + name; }
  // Works on its own copy of the answers, so the prompts are gone afterwards; a test that wants to
  // see them calls EncryptIn itself.
  std::string Run(Typed typed) {
    std::ostringstream out;
    pellan::EncryptIn(home(), typed.Reader(), out, kCheap);
    return out.str();
  }

  testutil::TempDir home_{"vimo-encrypt"};
  app::KestrumConfig conf_;
};

// After a refusal the plain key must be unchanged and no sealed file may have appeared, otherwise
// a failed run could cost the user the key or block the next try.
TEST_F(Encrypt, RefusalsLeaveThePlainKey) {
  const std::string plain = Read(key("private.toml"));
  struct Case {
    std::deque<std::optional<std::string>> answers;
    std::string out;
  };
  // No answer to the first prompt means there is no terminal, but no answer to the second counts
  // as a differing passphrase.
  for (const Case& c : {
           Case{{}, "Not encrypted: run it in a terminal\n"},
           Case{{std::string(kPass), std::string("something else")},
                "Not encrypted: the two passphrases differ\n"},
           Case{{std::string(kPass), std::nullopt}, "Not encrypted: the two passphrases differ\n"},
           Case{{std::string("eleven char"), std::string("eleven char")},
                "Not encrypted: passphrase: at least 12 characters\n"},
       }) {
    EXPECT_EQ(Run(Typed{c.answers, {}}), c.out);
    EXPECT_EQ(Read(key("private.toml")), plain);
    EXPECT_FALSE(fs::exists(key("enc_private.toml")));
  }
  // The text is no sealed key, so the mere presence of the file is enough for the refusal.
  keytest::Write(key("enc_private.toml"), "someone's");
  EXPECT_EQ(Run(Typed{{std::string(kPass), std::string(kPass)}, {}}),
            "Not encrypted: enc_private.toml is already here; move one of the two away first\n");
  EXPECT_EQ(Read(key("private.toml")), plain);
  // Removed so that the next refusal can come only from the group file that does not fit.
  fs::remove(key("enc_private.toml"));

  // A plain key that does not compute the DID its group file lists.
  keytest::Write(key("public.toml"), keytest::PublicText(keytest::NewConf()), 0644);
  EXPECT_EQ(Run(Typed{{std::string(kPass), std::string(kPass)}, {}}),
            "Not encrypted: this private key does not generate the listed public key\n");
  EXPECT_EQ(Read(key("private.toml")), plain);
}

// Follows a whole run: the prompts, the message, the wiped files, the sealed file's mode and
// contents, and a second run.
TEST_F(Encrypt, SealsTheKeyAndItsSSHKeysThenWipesThem) {
  ASSERT_TRUE(pellan::SetSSHPlain(home(), "", "ed25519", "laptop"));
  ASSERT_TRUE(pellan::SetSSHPlain(home(), "", "ecdsa-p256", ""));
  const std::vector<pellan::PlainSSHKey> ssh = pellan::PlainSSHRead(home());
  ASSERT_EQ(ssh.size(), 2u);
  const std::string plain = Read(key("private.toml")), ssh_text = Read(key("ssh_keys.json"));
  // A hard link is a second name for the same data. Once the command has removed its files, the
  // links still show what became of the bytes.
  ASSERT_EQ(::link(key("private.toml").c_str(), (home() + "/private.link").c_str()), 0);
  ASSERT_EQ(::link(key("ssh_keys.json").c_str(), (home() + "/ssh.link").c_str()), 0);

  Typed typed{{std::string(kPass), std::string(kPass)}, {}};
  std::ostringstream out;
  pellan::EncryptIn(home(), typed.Reader(), out, kCheap);
  EXPECT_EQ(out.str(), "Encrypted: " + key("enc_private.toml") +
                           " holds your key, ciphertext only; the plain key is wiped.\n"
                           "From now on Vimo asks for this passphrase at each start. If you "
                           "forget it, the key is lost.\n");
  EXPECT_EQ(typed.prompts, (std::vector<std::string>{"New passphrase (at least 12 characters): ",
                                                     "Type it again: "}));
  EXPECT_FALSE(fs::exists(key("private.toml")));
  EXPECT_FALSE(fs::exists(key("ssh_keys.json")));
  const std::string link = Read(home() + "/private.link"), ssh_link = Read(home() + "/ssh.link");
  // An unchanged length with zeros throughout means the data was overwritten in place; a file that
  // was merely cut to nothing would have length 0.
  EXPECT_EQ(link.size(), plain.size());
  EXPECT_TRUE(AllZero(link));
  EXPECT_EQ(ssh_link.size(), ssh_text.size());
  EXPECT_TRUE(AllZero(ssh_link));

  EXPECT_EQ(keytest::Mode(key("enc_private.toml")), "600");
  const app::KestrumConfig opened = pellan::UnlockEnc(home(), kPass).value();
  EXPECT_TRUE(pellan::ListedOK(Read(key("public.toml")), opened).ok());
  const std::string sealed = Read(key("enc_private.toml"));
  size_t entries = 0;
  // Moving on by one character finds the next table header, as the header cannot overlap itself.
  for (size_t at = sealed.find("[[SSH]]"); at != std::string::npos; at = sealed.find("[[SSH]]", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  const pellan::SshKeyList back = pellan::OpenSSH(home(), kPass);
  EXPECT_EQ(back.lines, (std::vector<std::string>{ssh[0].Line, ssh[1].Line}));

  // The sealed file is there by now, yet the message is about the missing plain key, so that check
  // comes before the one for an existing enc_private.toml.
  EXPECT_EQ(Run(Typed{{std::string(kPass), std::string(kPass)}, {}}),
            "No plain key here: " + key("private.toml") + "\n");
}

// A plain key that cannot be wiped: the sealed copy stays beside it, and the message says so.
TEST_F(Encrypt, AFailedWipeSaysThePlainKeyIsStillHere) {
  const std::string plain = Read(key("private.toml"));
  // With mode 0400 the key can still be read and sealed, but opening it for writing, as the wipe
  // must, fails.
  ASSERT_EQ(::chmod(key("private.toml").c_str(), 0400), 0);
  // The child may give up root for good, which the test process itself must not do. Its exit code
  // carries the result back: 0 for the expected message, 1 for another, 3 when the switch of user
  // failed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root is not held back by file modes, so the wipe would succeed. The owners and groups are
    // changed before the user id, because afterwards the right to do so is gone.
    if (::geteuid() == 0) {
      const uid_t nobody = 65534;
      // The folder becomes nobody's; its files stay readable only for their owner.
      if (::chown(home().c_str(), nobody, nobody) != 0 ||
          ::chown((home() + "/key").c_str(), nobody, nobody) != 0 ||
          ::chown(key("private.toml").c_str(), nobody, nobody) != 0 ||
          ::chown(key("public.toml").c_str(), nobody, nobody) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(3);
      }
    }
    // The child leaves through _exit, so the exit handlers and destructors copied from the test
    // process do not run and the home stays for the parent to examine.
    brova::Error err = pellan::EncryptWith(home(), kPass, kCheap);
    ::_exit(err.Message() == "encrypted, but the plain key is still here: open " +
                                     key("private.toml") + ": Permission denied"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a child ended by a signal from one that returned a code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Both copies must be usable after the failed wipe: the plain one untouched, the sealed one
  // opening with the passphrase.
  EXPECT_EQ(Read(key("private.toml")), plain);
  EXPECT_TRUE(pellan::UnlockEnc(home(), kPass));
}

TEST(WipeFile, ZerosEveryLinkThenRemoves) {
  testutil::TempDir dir("vimo-wipe");
  const std::string path = dir.path() + "/f", link = dir.path() + "/g";
  // 10000 is no multiple of 4096 (2 * 4096 + 1808), so a wipe in blocks of that size also has to
  // handle a shorter last piece.
  keytest::Write(path, std::string(10000, 'k'));
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(pellan::WipeFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Read(link), std::string(10000, '\0'));

  // An empty file has nothing to overwrite but must still be removed. The call after that finds no
  // file and reports the failed stat.
  keytest::Write(path, "");
  EXPECT_FALSE(pellan::WipeFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(pellan::WipeFile(path).Message(), "stat " + path + ": No such file or directory");
}

}  // namespace
