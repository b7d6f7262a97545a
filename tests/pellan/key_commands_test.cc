// The keypair and restore commands at function level, with the node service's name
// registered as the node does at start.
#include "pellan/key_commands.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/disclaimer.h"
#include "keys_test_util.h"
#include "pellan/key_check.h"
#include "pellan/persona.h"
#include "testing/log_capture.h"
#include "utils/data_paths.h"
#include "utils/derived_port.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::Did;
using keytest::kCheap;
using keytest::kPass;
using keytest::Read;

// A reader over a pipe that holds `input` and then ends.
class Input {
 public:
  // The whole input is written before anyone reads, so it must fit into the pipe's buffer; a
  // longer one would block here for good. With the write end closed, the reader meets the end of
  // input right after the last byte, which is how a missing line feed or an empty answer is
  // tested.
  explicit Input(const std::string& input) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::make_unique<pellan::LineReader>(fd_);
  }
  ~Input() { ::close(fd_); }
  // The reference is good only while this Input lives.
  pellan::LineReader& reader() { return *reader_; }

 private:
  int fd_;
  std::unique_ptr<pellan::LineReader> reader_;
};

// Builds the exact text shown before the answer is read. It ends without a line feed, so messages
// that follow on a new line carry their own leading one. The leading :: is needed because plain
// app means brova::app in this file.
std::string DisclaimerText() {
  std::string s = "\nDisclaimer\n\n";
  for (std::string_view p : ::app::Disclaimer()) s += std::string(p) + "\n\n";
  return s + "Type yes to agree: ";
}

// Takes the place of the terminal. No value stands for a terminal that cannot be had, as opposed
// to a wrong passphrase, which is a value. The passphrase is captured by copy, so the reader may
// outlive this call.
pellan::PassReader Typing(std::optional<std::string> pass) {
  return [pass](std::string_view prompt) {
    EXPECT_EQ(prompt, "Passphrase: ");
    return pass;
  };
}

// Calls the commands in this process, with a pipe for the answers and a string stream for the
// output, so whole outputs can be compared exactly.
class KeyCommands : public testing::Test {
 protected:
  void SetUp() override { testutil::RegisterMorvekService(); }
  void TearDown() override { keytest::ForgetPersonaEnv(); }
  const std::string& home() const { return home_.path(); }
  std::string key(const std::string& name) const { return home() + "/key/" + name; }
  // With err given, the error is handed to the caller and not judged; without it, any error fails
  // the test. The text printed so far is returned either way.
  std::string Keypair(const std::string& input, brova::Error* err = nullptr) {
    Input in(input);
    std::ostringstream out;
    brova::Error e = pellan::KeypairIn(home(), in.reader(), out);
    if (err) *err = e;
    EXPECT_TRUE(err || !e) << e.Message();
    return out.str();
  }
  std::string Restore(const std::vector<std::string>& args, const std::string& input,
                      std::optional<std::string> pass = std::string(kPass),
                      brova::Error* err = nullptr) {
    Input in(input);
    std::ostringstream out;
    // Takes kCheap for the key derivation, so that the many restores stay fast.
    brova::Error e = pellan::RestoreIn(home(), args, in.reader(), Typing(pass), out, kCheap);
    if (err) *err = e;
    EXPECT_TRUE(err || !e) << e.Message();
    return out.str();
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = files_.path() + "/" + name;
    keytest::Write(path, text);
    return path;
  }
  // The extra first line shows that text ahead of the first marker does not spoil a backup.
  std::string BackupOf(const app::KestrumConfig& c) {
    const keytest::Pair p = keytest::SealedPair(c);
    return File("backup-" + utils::Short(Did(c)) + ".txt",
                "# a backup\n# --- public part ---\n" + p.public_text +
                    "# --- private part, locked by your passphrase ---\n" + p.enc);
  }

  testutil::TempDir home_{"vimo-keypair"};
  testutil::TempDir files_{"vimo-keypair-files"};
};

// One line is read, trimmed and compared without regard to case; anything but the full word is a
// no.
TEST_F(KeyCommands, TheAnswerMustBeYes) {
  struct Case {
    std::string input;
    bool agreed;
  };
  // The bytes e2 80 83 are the UTF-8 form of U+2003, the em space, so trimming goes beyond ASCII.
  // The "y" after them is no hex digit and therefore ends the escape. "Yes" without a line feed
  // counts, and in the last case only the first line does, so the later "yes" is of no use.
  for (const Case& c : {Case{"yes\n", true}, Case{" YES \n", true}, Case{"Yes", true},
                        Case{"\xe2\x80\x83yEs\r\n", true}, Case{"y\n", false}, Case{"", false},
                        Case{"yess\n", false}, Case{"no\nyes\n", false}}) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    std::ostringstream out;
    EXPECT_EQ(pellan::Agreed(in.reader(), out), c.agreed);
    EXPECT_EQ(out.str(), DisclaimerText());
  }
  // The expected text is built from the same list, so a lost paragraph would go unnoticed above;
  // the count catches it.
  EXPECT_EQ(::app::Disclaimer().size(), 5u);
}

TEST_F(KeyCommands, KeypairMakesThePlainKeyOnce) {
  testutil::Capture log(5);
  EXPECT_EQ(Keypair("yes\n"), DisclaimerText());
  // Only the owner may enter the folder or read the private key, while the public file is readable
  // by others.
  EXPECT_EQ(keytest::Mode(home() + "/key"), "700");
  EXPECT_EQ(keytest::Mode(key("private.toml")), "600");
  EXPECT_EQ(keytest::Mode(key("public.toml")), "644");
  const app::KestrumConfig c = app::LoadKestrum(key("private.toml")).value();
  // These checks return an error that is empty on success, so EXPECT_FALSE means that the two
  // files match.
  EXPECT_FALSE(pellan::PlainMatch(home()));
  EXPECT_EQ(c.Address.Host(), "0.0.0.0");
  EXPECT_EQ(c.Description, "");
  // The port is derived from the DID, so it can be computed again here and is not stored anywhere
  // else for the test.
  EXPECT_EQ(std::stoi(c.Address.Port()), utils::TLS_Port(Did(c)));
  EXPECT_EQ(Read(key("public.toml")), keytest::PublicText(c));
  const std::vector<std::string> lines = log.At();
  EXPECT_EQ(lines.back(), "All configurations saved.");

  // A second run asks nothing and changes nothing.
  Input in("yes\n");
  std::ostringstream out;
  ASSERT_FALSE(pellan::KeypairIn(home(), in.reader(), out));
  EXPECT_EQ(out.str(), "\nYou already have keypair: DID=" + Did(c) +
                           ", Private=NOT_SHOWN\n\nIf you really want a new keypair, delete your "
                           "currect keypair manually in directory " +
                           home() + "/key\n");
  // The answer is still unread in the pipe, which proves that the second run did not ask.
  EXPECT_EQ(in.reader().ReadLine(), "yes\n");
  EXPECT_EQ(Did(app::LoadKestrum(key("private.toml")).value()), Did(c));
}

TEST_F(KeyCommands, KeypairWithoutAgreement) {
  for (const char* input : {"y\n", ""}) {
    EXPECT_EQ(Keypair(input), DisclaimerText() + "\nNot agreed: no key pair made.\n");
    // The folder is made only after the agreement, so a refusal leaves no trace.
    EXPECT_FALSE(fs::exists(home() + "/key"));
  }
}

TEST_F(KeyCommands, KeypairReturnsAnUnreadableKey) {
  keytest::Write(key("private.toml"), "not = [toml");
  testutil::Capture log(5);
  brova::Error err;
  // The existing key is loaded before the disclaimer is shown. When it does not parse, the run
  // ends with the error, prints nothing and does not take the key for a missing one.
  EXPECT_EQ(Keypair("yes\n", &err), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("toml decoding: ")) << err.Message();
  EXPECT_EQ(log.At(), (std::vector<std::string>{"LoadKestrum error: " + err.Message()}));
}

TEST_F(KeyCommands, SaveFilesNeverReplacesAKey) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::Write(key("private.toml"), "someone else's");
  // The call ends the process, so EXPECT_EXIT runs it in a child. The file system is shared, so
  // the check after it would still notice a replaced file.
  EXPECT_EXIT(pellan::SaveFiles(c, key("private.toml"), key("public.toml")),
              testing::ExitedWithCode(1), "Unable to write the config to file: .*File exists");
  EXPECT_EQ(Read(key("private.toml")), "someone else's");
}

// Children killed at random moments never leave a private.toml that does not load.
TEST_F(KeyCommands, KilledKeypairsLeaveNoBrokenKey) {
  // The fixed seed repeats the delays, though not the exact point at which a child is hit.
  std::mt19937 rng(20240613);
  for (int i = 0; i < 30; ++i) {
    // Each round has its own home; a key from an earlier round would make the next child stop at
    // "already have".
    const std::string h = home() + "/kill" + std::to_string(i);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers. A normal exit
    // could remove the parent's temporary folders or report test results twice.
    if (pid == 0) {
      Input in("yes\n");
      std::ostringstream out;
      ::_exit(pellan::KeypairIn(h, in.reader(), out) ? 1 : 0);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string priv = h + "/key/private.toml";
    // Killed before the key appeared is a good outcome. What must not exist is a file under the
    // final name with only part of its content.
    if (!fs::exists(priv)) continue;
    brova::Result<app::KestrumConfig> c = app::LoadKestrum(priv);
    ASSERT_TRUE(c) << priv << ": " << c.error().Message();
    EXPECT_FALSE(pellan::KeyOK(*c)) << priv;
  }
}

// The refusals follow the order of the checks: the number of arguments, reading the files, their
// form, the agreement, the terminal and last the passphrase.
TEST_F(KeyCommands, RestoreRefusals) {
  const std::string usage = "Usage: $PWD/vimo restore vimo-did-backup.txt\n";
  EXPECT_EQ(Restore({}, "yes\n"), usage);
  EXPECT_EQ(Restore({"a", "b", "c"}, "yes\n"), usage);
  // Both markers are there with nothing after them, so the markers alone do not make a backup.
  const std::string junk = File("junk.txt", "# --- public part ---\n# --- private part, locked by your passphrase ---\n");
  EXPECT_EQ(Restore({junk}, "yes\n"), "Not an Vimo DID backup: " + junk + "\n");

  brova::Error err;
  EXPECT_EQ(Restore({files_.path() + "/missing"}, "yes\n", kPass, &err), "");
  EXPECT_EQ(err.Message(), "open " + files_.path() + "/missing: No such file or directory");
  // Neither missing file hides the other: both errors are reported, one to a line.
  EXPECT_EQ(Restore({files_.path() + "/m1", files_.path() + "/m2"}, "yes\n", kPass, &err), "");
  EXPECT_EQ(err.Message(), "open " + files_.path() + "/m1: No such file or directory\nopen " +
                               files_.path() + "/m2: No such file or directory");

  const std::string backup = BackupOf(keytest::NewConf());
  EXPECT_EQ(Restore({backup}, "no\n"), DisclaimerText() + "\nNot agreed: no key restored.\n");
  // This message has no leading line feed, unlike the one for a wrong passphrase, so it stands on
  // the same line as the prompt.
  EXPECT_EQ(Restore({backup}, "yes\n", std::nullopt),
            DisclaimerText() + "Not restored: run it in a terminal, to type the passphrase\n");
  EXPECT_EQ(Restore({backup}, "yes\n", std::string("not the passphrase")),
            DisclaimerText() + "\nNot restored: wrong passphrase\n");
  EXPECT_FALSE(fs::exists(home() + "/key/enc_private.toml"));
}

TEST_F(KeyCommands, RestoreIntoTheRootThenAsPersonas) {
  const app::KestrumConfig a = keytest::NewConf(), b = keytest::NewConf();
  const std::string restored =
      "\nRestored: your DID's key is in %s, encrypted. Start Vimo: it asks for this passphrase.\n"
      "Run it on one device only: if the same DID runs on two, the second stops with a notice.\n";
  // Fills in the folder on a copy, as replace changes its string and the pattern is used again.
  auto restored_in = [&](const std::string& dir) {
    std::string s = restored;
    return s.replace(s.find("%s"), 2, dir);
  };
  EXPECT_EQ(Restore({BackupOf(a)}, "yes\n"), DisclaimerText() + restored_in(home() + "/key"));
  EXPECT_FALSE(fs::exists(key("private.toml")));
  EXPECT_EQ(Did(pellan::UnlockEnc(home(), kPass).value()), Did(a));

  // A second DID becomes a persona named in CURRENT; the two-file form does the same.
  const std::string name = utils::Short(Did(b));
  EXPECT_EQ(Restore({BackupOf(b)}, "YES\n"),
            DisclaimerText() + restored_in(home() + "/persona/" + name + "/key"));
  EXPECT_EQ(Read(home() + "/CURRENT"), name + "\n");
  EXPECT_EQ(Did(pellan::UnlockEnc(home() + "/persona/" + name, kPass).value()), Did(b));

  const app::KestrumConfig d = keytest::NewConf();
  const keytest::Pair p = keytest::SealedPair(d);
  const std::string pub = File("public.toml", p.public_text), enc = File("enc.toml", p.enc);
  const std::string dname = utils::Short(Did(d));
  // The sealed file is called enc.toml here, so the order of the arguments decides and not the
  // names.
  EXPECT_EQ(Restore({pub, enc}, "yes\n"),
            DisclaimerText() + restored_in(home() + "/persona/" + dname + "/key"));
  EXPECT_EQ(pellan::CurrentPersona(home()), dname);

  // The root's DID again selects the root.
  EXPECT_EQ(pellan::RestoreCLI(home(), keytest::PublicText(a), keytest::SealedPair(a).enc, kPass,
                               kCheap)
                .value(),
            home() + "/key");
  // An empty name stands for the root, which leaves just the line feed.
  EXPECT_EQ(Read(home() + "/CURRENT"), "\n");
  // The three are the root, b and d; restoring the root's DID again added none.
  EXPECT_EQ(pellan::Stored(home()).names.size(), 3u);
}

}  // namespace
