// The vimo program's encrypt and restore commands on a real terminal (tmux): prompts with
// echo off, echo back on afterwards (also after Ctrl-C), and the files they leave.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "keys_test_util.h"
#include "pellan/persona.h"
#include "pellan/plain_key.h"
#include "pellan/ssh_creds.h"
#include "testing/tmux_session.h"
#include "utils/short_form.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::Did;
using keytest::AllZero;
using keytest::kPass;
using keytest::Count;
using keytest::Read;

// VIMO_BINARY_DIR has to be a quoted string, because it is joined to the name by the concatenation
// of adjacent literals.
const std::string kVimo = VIMO_BINARY_DIR "/vimo";

// Two processes meet in the home folder: the vimo program runs inside tmux and leaves its files
// there, and the test then reads them with the library functions or straight from disk. Googletest
// builds a new fixture object for each test, so each starts with a new home.
class VimoKeys : public testing::Test {
 protected:
  void SetUp() override { testutil::RegisterMorvekService(); }
  const std::string& home() const { return home_.path(); }
  std::string key(const std::string& name) const { return home() + "/key/" + name; }
  // A script that runs vimo with `args` from another folder, then records the terminal's
  // settings and leaves an end marker.
  std::string Script(const std::string& args) const {
    // The trap names a command instead of being empty because a shell resets such a trap in the
    // programs it starts: Ctrl-C still reaches vimo with its usual effect, while the shell
    // survives to run the rest of the line. An empty trap would make vimo ignore the signal too.
    // The status is echoed first, as the next command would overwrite $?, and the marker is
    // touched last, so stty.txt is complete once it exists.
    return "cd /tmp; trap 'true' INT; ZORVANE_HOME=" + home() + " " + kVimo + " " + args +
           "; echo \"status $?\"; stty -a > " + home() + "/stty.txt; touch " + home() + "/done";
  }
  bool Done() const { return testutil::TmuxSession::WaitForFile(home() + "/done"); }

  testutil::TempDir home_{"vimo-keys-bin"};
};

// Follows one encryption through: the prompts, the final message, the wiping of the old files, and
// the result opened again with the same passphrase.
TEST_F(VimoKeys, EncryptOnATerminal) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WritePlain(home(), c);
  ASSERT_TRUE(pellan::SetSSHPlain(home(), "", "ed25519", "one"));
  ASSERT_TRUE(pellan::SetSSHPlain(home(), "", "ecdsa-p256", "two"));
  // Read before the run, because encrypt removes ssh_keys.json and the lines are needed for the
  // comparison at the end.
  const std::vector<pellan::PlainSSHKey> ssh = pellan::PlainSSHRead(home());
  const std::string plain = Read(key("private.toml")), ssh_text = Read(key("ssh_keys.json"));
  // A hard link keeps the file's data reachable after encrypt has removed the name under key/. The
  // test can then tell wiping from mere deletion: a file that was only unlinked would still show
  // the old key through the link.
  ASSERT_EQ(::link(key("private.toml").c_str(), (home() + "/private.link").c_str()), 0);
  ASSERT_EQ(::link(key("ssh_keys.json").c_str(), (home() + "/ssh.link").c_str()), 0);
  // A persona is current: encrypt still works on the program home's files.
  const app::KestrumConfig p = keytest::NewConf();
  // This key differs from the root's, so the DID found in the sealed file later shows which of the
  // two was encrypted.
  keytest::WritePlain(home() + "/persona/pppp_0001", p);
  keytest::Write(home() + "/CURRENT", "pppp_0001\n");

  testutil::TmuxSession term(Script("encrypt"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("New passphrase (at least 12 characters): ")) << term.Screen();
  // The settings are read while vimo waits at its prompt, which is why the prompt has to be seen
  // first.
  EXPECT_FALSE(testutil::TmuxSession::EchoOn(term.TerminalSettings()));
  term.Type(kPass);
  ASSERT_TRUE(term.WaitFor("Type it again: ")) << term.Screen();
  term.Type(kPass);
  ASSERT_TRUE(Done()) << term.Screen();
  const std::string screen = term.Screen();
  EXPECT_EQ(screen.find(kPass), std::string::npos) << screen;
  // The expected text runs on into the shell's status line, so it also shows that nothing is
  // printed after the message and that vimo exits with 0.
  EXPECT_NE(screen.find("Encrypted: " + key("enc_private.toml") +
                        " holds your key, ciphertext only; the plain key is wiped.\nFrom now on "
                        "Vimo asks for this passphrase at each start. If you forget it, the key "
                        "is lost.\nstatus 0"),
            std::string::npos)
      << screen;
  // The shell recorded these settings after vimo had ended, so they are what the user's terminal
  // is left with.
  EXPECT_TRUE(testutil::TmuxSession::EchoOn(Read(home() + "/stty.txt")));

  EXPECT_FALSE(fs::exists(key("private.toml")));
  EXPECT_FALSE(fs::exists(key("ssh_keys.json")));
  const std::string link = Read(home() + "/private.link"), ssh_link = Read(home() + "/ssh.link");
  // The equal size matters as much as the zeros: it shows that the content was overwritten in
  // place over its full length, not cut off.
  EXPECT_TRUE(link.size() == plain.size() && AllZero(link));
  EXPECT_TRUE(ssh_link.size() == ssh_text.size() && AllZero(ssh_link));
  const std::string sealed = Read(key("enc_private.toml"));
  // In TOML each element of an array of tables has its own [[SSH]] header, so two headers mean two
  // keys.
  EXPECT_EQ(Count(sealed, "[[SSH]]"), 2u);
  EXPECT_EQ(Did(pellan::UnlockEnc(home(), kPass).value()), Did(c));
  // The order is compared as well: the ed25519 key made first stays first.
  EXPECT_EQ(pellan::OpenSSH(home(), kPass).lines,
            (std::vector<std::string>{ssh[0].Line, ssh[1].Line}));
  // The persona's plain key is still there, so CURRENT did not draw encrypt away from the root.
  EXPECT_TRUE(fs::exists(home() + "/persona/pppp_0001/key/private.toml"));
}

TEST_F(VimoKeys, CtrlCAtThePromptTurnsEchoBackOn) {
  keytest::WritePlain(home(), keytest::NewConf());
  const std::string plain = Read(key("private.toml"));
  testutil::TmuxSession term(Script("encrypt"));
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("New passphrase (at least 12 characters): ")) << term.Screen();
  EXPECT_FALSE(testutil::TmuxSession::EchoOn(term.TerminalSettings()));
  term.CtrlC();
  ASSERT_TRUE(Done()) << term.Screen();
  // A shell reports 128 plus the signal number for an interrupted program, and SIGINT is 2, hence
  // 130.
  EXPECT_NE(term.Screen().find("status 130"), std::string::npos) << term.Screen();
  EXPECT_TRUE(testutil::TmuxSession::EchoOn(Read(home() + "/stty.txt")));
  // The prompt comes before any change to the key, so an interrupted run leaves the file byte for
  // byte as it was.
  EXPECT_EQ(Read(key("private.toml")), plain);
}

// A passphrase ended by the end of input rather than a line feed is still a passphrase.
TEST_F(VimoKeys, APassphraseWithoutLineFeed) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WritePlain(home(), c);
  testutil::TmuxSession term(Script("encrypt"));
  ASSERT_TRUE(term.WaitFor("New passphrase (at least 12 characters): ")) << term.Screen();
  // Ctrl-D only makes the terminal hand over what is pending. After typed characters that is a
  // read with data but no line feed, and only with nothing pending does the program read zero
  // bytes, the end of input. Hence two per prompt. The second prompt must still work afterwards,
  // as a terminal's end of input does not last.
  for (const char* prompt : {"New passphrase", "Type it again: "}) {
    ASSERT_TRUE(term.WaitFor(prompt)) << term.Screen();
    term.TypeOnly(kPass);
    term.CtrlD();  // hands over what was typed
    term.CtrlD();  // then the end of input
  }
  ASSERT_TRUE(Done()) << term.Screen();
  EXPECT_NE(term.Screen().find("Encrypted: "), std::string::npos) << term.Screen();
  EXPECT_EQ(Did(pellan::UnlockEnc(home(), kPass).value()), Did(c));
}

TEST_F(VimoKeys, EncryptRefusalsLeaveThePlainKey) {
  keytest::WritePlain(home(), keytest::NewConf());
  const std::string plain = Read(key("private.toml"));
  struct Case {
    std::string first, second, line;
  };
  // "eleven char" has 11 characters, one short of the limit. The second prompt still appears for
  // it, so the length is judged only after both entries. The other case has a good first
  // passphrase and a differing second one.
  for (const Case& c : {Case{"eleven char", "eleven char",
                             "Not encrypted: passphrase: at least 12 characters"},
                        Case{kPass, "something else", "Not encrypted: the two passphrases differ"}}) {
    // Both rounds share one home. The marker left by the first would end the second's wait at
    // once, before vimo had run.
    fs::remove(home() + "/done");
    testutil::TmuxSession term(Script("encrypt"));
    ASSERT_TRUE(term.WaitFor("New passphrase")) << term.Screen();
    term.Type(c.first);
    ASSERT_TRUE(term.WaitFor("Type it again: ")) << term.Screen();
    term.Type(c.second);
    ASSERT_TRUE(Done()) << term.Screen();
    // A refusal is an answer and not a failure, so the exit status is 0.
    EXPECT_NE(term.Screen().find(c.line + "\nstatus 0"), std::string::npos) << term.Screen();
    EXPECT_EQ(Read(key("private.toml")), plain);
    EXPECT_FALSE(fs::exists(key("enc_private.toml")));
  }

  // No terminal, and no stty: nothing is prompted.
  const std::string run = "ZORVANE_HOME=" + home() + " ";
  // With /dev/null as standard input there is no terminal on which echo could be turned off.
  testutil::CommandResult r = testutil::RunCommand(run + kVimo + " encrypt </dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Not encrypted: run it in a terminal\n");
  // The changed PATH holds for this one command and hides stty from it. Vimo itself still starts
  // because it is called by its full path.
  r = testutil::RunCommand(run + "PATH=/nonexistent " + kVimo + " encrypt");
  EXPECT_EQ(r.out, "Not encrypted: run it in a terminal\n");
  // The content is no valid key file; its presence alone is enough for the refusal.
  keytest::Write(key("enc_private.toml"), "x");
  testutil::TmuxSession term(Script("encrypt"));
  ASSERT_TRUE(term.WaitFor("New passphrase")) << term.Screen();
  term.Type(kPass);
  ASSERT_TRUE(term.WaitFor("Type it again: ")) << term.Screen();
  term.Type(kPass);
  ASSERT_TRUE(Done()) << term.Screen();
  EXPECT_NE(term.Screen().find("Not encrypted: enc_private.toml is already here; move one of the "
                               "two away first"),
            std::string::npos);
  EXPECT_EQ(Read(key("private.toml")), plain);
  fs::remove(key("enc_private.toml"));
  fs::remove(key("private.toml"));
  // Standard input is no terminal here either, yet the message is about the missing key: that
  // check comes before the one for a terminal.
  r = testutil::RunCommand(run + kVimo + " encrypt </dev/null");
  EXPECT_EQ(r.out, "No plain key here: " + key("private.toml") + "\n");
}

// Adds backups to the fixture, kept in a folder of their own so that nothing but restore itself
// writes keys into the home.
class VimoRestore : public VimoKeys {
 protected:
  // Builds the one-file form of a backup, in which two marker lines introduce the public and the
  // sealed part. The short DID in the name keeps the backups of one test apart.
  std::string Backup(const app::KestrumConfig& c) {
    const keytest::Pair p = keytest::SealedPair(c);
    const std::string path = files_.path() + "/" + utils::Short(Did(c)) + ".txt";
    keytest::Write(path, "# --- public part ---\n" + p.public_text +
                             "# --- private part, locked by your passphrase ---\n" + p.enc);
    return path;
  }
  // Runs restore with `args` on a terminal, agreeing and typing `pass`; gives the screen.
  std::string Restore(const std::string& args, const std::string& pass = kPass) {
    fs::remove(home() + "/done");
    testutil::TmuxSession term(Script("restore " + args));
    EXPECT_TRUE(term.WaitFor("Type yes to agree: ")) << term.Screen();
    // The spaces around the answer are deliberate: they have to be trimmed before it is compared.
    term.Type(" yes ");
    EXPECT_TRUE(term.WaitFor("Passphrase: ")) << term.Screen();
    EXPECT_FALSE(testutil::TmuxSession::EchoOn(term.TerminalSettings()));
    term.Type(pass);
    EXPECT_TRUE(Done()) << term.Screen();
    EXPECT_TRUE(testutil::TmuxSession::EchoOn(Read(home() + "/stty.txt")));
    const std::string screen = term.Screen();
    // Holds for a wrong passphrase as well, since the refusal test passes one through here.
    EXPECT_EQ(screen.find(pass), std::string::npos) << screen;
    return screen;
  }
  static std::string Restored(const std::string& key_dir) {
    return "Restored: your DID's key is in " + key_dir +
           ", encrypted. Start Vimo: it asks for this passphrase.\nRun it on one device only: if "
           "the same DID runs on two, the second stops with a notice.\nstatus 0";
  }

  testutil::TempDir files_{"vimo-restore-files"};
};

// The home starts empty, so the first backup takes the root's key folder. Each later one finds
// that place taken and goes to persona/, under the short form of its DID.
TEST_F(VimoRestore, RestoresThenAddsPersonas) {
  const app::KestrumConfig a = keytest::NewConf(), b = keytest::NewConf(), d = keytest::NewConf();
  std::string screen = Restore(Backup(a));
  EXPECT_NE(screen.find("\nDisclaimer\n"), std::string::npos);
  EXPECT_NE(screen.find(Restored(home() + "/key")), std::string::npos) << screen;
  // Only the encrypted form is written; the plain key never stays behind on disk.
  EXPECT_FALSE(fs::exists(key("private.toml")));
  EXPECT_EQ(Did(pellan::UnlockEnc(home(), kPass).value()), Did(a));

  screen = Restore(Backup(b));
  const std::string name = utils::Short(Did(b));
  EXPECT_NE(screen.find(Restored(home() + "/persona/" + name + "/key")), std::string::npos) << screen;
  // The newly restored persona is also made current, so the next start uses it. The file holds the
  // name and a line feed.
  EXPECT_EQ(Read(home() + "/CURRENT"), name + "\n");
  EXPECT_EQ(Did(pellan::UnlockEnc(home() + "/persona/" + name, kPass).value()), Did(b));

  // The two-file form.
  const keytest::Pair p = keytest::SealedPair(d);
  keytest::Write(files_.path() + "/public.toml", p.public_text);
  keytest::Write(files_.path() + "/enc_private.toml", p.enc);
  // With two arguments the public file comes first and the sealed one second.
  screen = Restore(files_.path() + "/public.toml " + files_.path() + "/enc_private.toml");
  const std::string dname = utils::Short(Did(d));
  EXPECT_NE(screen.find(Restored(home() + "/persona/" + dname + "/key")), std::string::npos) << screen;
  EXPECT_EQ(pellan::CurrentPersona(home()), dname);
}

TEST_F(VimoRestore, Refusals) {
  const std::string backup = Backup(keytest::NewConf());
  std::string screen = Restore(backup, "not the passphrase");
  EXPECT_NE(screen.find("\nNot restored: wrong passphrase\nstatus 0"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(home() + "/key/enc_private.toml"));

  const std::string run = "ZORVANE_HOME=" + home() + " " + kVimo;
  // The agreement may come through a pipe but the passphrase may not: "yes" is accepted, then the
  // run stops although the right passphrase is waiting in the pipe. The doubled backslash leaves
  // the line feed for the shell's printf to make.
  testutil::CommandResult r = testutil::RunCommand("printf 'yes\\n" + std::string(kPass) + "\\n' | " +
                                                   run + " restore " + backup);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("Type yes to agree: Not restored: run it in a terminal, to type the "
                              "passphrase\n"))
      << r.out;
  r = testutil::RunCommand("printf 'no\\n' | " + run + " restore " + backup);
  EXPECT_TRUE(r.out.ends_with("\nNot agreed: no key restored.\n")) << r.out;
  // None and three are the counts just outside the two accepted forms, one file or two. The whole
  // output is compared, so no disclaimer is shown, and $PWD is printed as it stands.
  for (const std::string args : {"", "a b c"}) {
    r = testutil::RunCommand(run + " restore " + args + " </dev/null");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Usage: $PWD/vimo restore vimo-did-backup.txt\n");
  }
  keytest::Write(files_.path() + "/junk.txt", "hello\n");
  // The file is examined before the disclaimer, so nobody is asked to agree to a restore that
  // cannot happen.
  r = testutil::RunCommand(run + " restore " + files_.path() + "/junk.txt </dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Not an Vimo DID backup: " + files_.path() + "/junk.txt\n");
  // A file that cannot be opened is a real error with status 1, unlike the refusals above.
  // Standard error is merged in so that the message is caught wherever it is printed.
  r = testutil::RunCommand(run + " restore " + files_.path() + "/missing </dev/null 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open " + files_.path() + "/missing: No such file or directory\n");
  // Checked once at the end for all the runs above: not even the empty folder was made.
  EXPECT_FALSE(fs::exists(home() + "/key"));
}

}  // namespace
