// The persona store on temporary device roots: listing, CURRENT, making a persona current,
// the name search and both imports.
#include "pellan/persona.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys_test_util.h"
#include "utils/data_paths.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::Did;
using keytest::kPass;
using keytest::Read;
using keytest::Write;

// Each test gets its own temporary device root: the root itself is the persona with the empty
// name, the others live below persona/. Key material from keytest depends on the service
// registered in SetUp.
class Personas : public testing::Test {
 protected:
  void SetUp() override { testutil::RegisterMorvekService(); }
  // UsePersona changes the environment of the whole test process. Without this step the next test
  // would start with a home that points into a removed folder.
  void TearDown() override { keytest::ForgetPersonaEnv(); }
  const std::string& root() const { return root_.path(); }
  std::string persona(const std::string& name) const { return root() + "/persona/" + name; }
  // A folder that lists the DID of a fresh key; only public.toml and a key file's presence
  // count for the listing.
  app::KestrumConfig Listed(const std::string& folder) {
    // The configuration is returned so that a test can work out the expected DID and short form,
    // which differ from run to run with the fresh key.
    app::KestrumConfig c = keytest::NewConf();
    Write(folder + "/key/public.toml", keytest::PublicText(c), 0644);
    Write(folder + "/key/enc_private.toml", "not opened here");
    return c;
  }

  testutil::TempDir root_{"vimo-persona"};
};

TEST_F(Personas, ANewDeviceHasNone) {
  // A root without any folders is a normal state: the calls give empty results and no error.
  EXPECT_TRUE(pellan::Stored(root()).names.empty());
  EXPECT_TRUE(pellan::Personas(root()).empty());
  EXPECT_EQ(pellan::CurrentPersona(root()), "");
  EXPECT_EQ(pellan::HereShort(root()), "");
}

TEST_F(Personas, StoredTakesTheRootFirstThenFoldersInByteOrder) {
  // The folders are made out of order, b before a, so that order of creation cannot pass for byte
  // order.
  const app::KestrumConfig r = Listed(root());
  const app::KestrumConfig b = Listed(persona("bbbb_0002"));
  const app::KestrumConfig a = Listed(persona("aaaa_0001"));
  const app::KestrumConfig a2 = Listed(persona("aaaa_0001-2"));
  // Not personas: a plain file and a link with fitting names, a name outside the pattern,
  // a folder without key files, one whose public.toml does not read.
  Write(persona("cccc_0003"), "a file");
  // The link leads to a complete persona, so being a link is the one reason left to skip it.
  fs::create_directory_symlink(persona("aaaa_0001"), persona("dddd_0004"));
  // This folder has its key files; the capital letters alone rule it out.
  Listed(persona("EEEE_0005"));
  fs::create_directories(persona("ffff_0006/key"));
  Write(persona("abab_0007/key/enc_private.toml"), "x");
  Write(persona("abab_0007/key/public.toml"), "[[servers\nbroken", 0644);

  const pellan::StoredPersonas s = pellan::Stored(root());
  // The empty name stands for the root. "aaaa_0001" sorts before "aaaa_0001-2" because a prefix
  // comes before its longer forms. names and dids run in parallel: index 3 is "bbbb_0002" in one
  // and b's DID in the other.
  EXPECT_EQ(s.names, (std::vector<std::string>{"", "aaaa_0001", "aaaa_0001-2", "bbbb_0002"}));
  EXPECT_EQ(s.dids, (std::vector<std::string>{Did(r), Did(a), Did(a2), Did(b)}));
  EXPECT_EQ(pellan::Personas(root()),
            (std::vector<std::string>{utils::Short(Did(r)), utils::Short(Did(a)),
                                      utils::Short(Did(a2)), utils::Short(Did(b))}));
  EXPECT_EQ(pellan::HereShort(persona("bbbb_0002")), utils::Short(Did(b)));
}

TEST_F(Personas, ListedDIDIsLowerCasedAndNeedsAKeyFile) {
  app::KestrumConfig c = keytest::NewConf();
  std::string upper = keytest::PublicText(c);
  const std::string did = Did(c);
  std::string did_upper = did;
  for (char& ch : did_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The DID is swapped for its upper-case form inside an otherwise valid public text, so the file
  // still parses.
  upper.replace(upper.find(did), did.size(), did_upper);
  Write(root() + "/key/public.toml", upper, 0644);
  // A public.toml alone does not make a persona: the result is empty until a key file is there,
  // and the file's mere presence is enough.
  EXPECT_EQ(pellan::HerePublic(root()), "");  // no private.toml or enc_private.toml
  Write(root() + "/key/private.toml", "present");
  EXPECT_EQ(pellan::HerePublic(root()), did);
}

TEST_F(Personas, CurrentPersonaFallsBackToTheRoot) {
  Listed(persona("abcd_1234"));
  fs::create_directories(persona("dcba_4321/key"));  // lost its key files
  struct Case {
    std::string current;
    std::string want;
  };
  // The length limit sits between these two: 140 letters are accepted, and the folder for that
  // name is made below. The longer name has no folder.
  const std::string long_name(141, 'a');
  Listed(persona(std::string(140, 'a')));
  // Surrounding white space is cut off first, the no-break space (bytes c2 a0) included, and then
  // the name is checked. A bad form, a missing folder and a folder without key files all end at
  // the root without an error. "../persona/abcd_1234" would lead to an existing persona as a path,
  // so it is its form that gets it refused.
  for (const Case& c : {Case{"abcd_1234\n", "abcd_1234"},
                        Case{" \t abcd_1234 \xc2\xa0\r\n", "abcd_1234"},  // Unicode white space
                        Case{std::string(140, 'a') + "\n", std::string(140, 'a')},
                        Case{"\n", ""},
                        Case{"ABCD_1234\n", ""},
                        Case{"abcd_1234-\n", ""},
                        Case{long_name + "\n", ""},
                        Case{"dcba_4321\n", ""},
                        Case{"nope\n", ""},
                        Case{"../persona/abcd_1234\n", ""}}) {
    SCOPED_TRACE(c.current);
    Write(root() + "/CURRENT", c.current);
    EXPECT_EQ(pellan::CurrentPersona(root()), c.want);
  }
  fs::remove(root() + "/CURRENT");
  EXPECT_EQ(pellan::CurrentPersona(root()), "");
}

TEST_F(Personas, UsePersonaWritesCurrentAndTheEnvironment) {
  // The root persona needs no key.
  ASSERT_EQ(pellan::UsePersona(root(), "").value(), root());
  // The root's name is empty, so the file holds just the line break.
  EXPECT_EQ(Read(root() + "/CURRENT"), "\n");
  EXPECT_EQ(keytest::Mode(root() + "/CURRENT"), "600");
  EXPECT_EQ(utils::Env().Get("ZORVANE_HOME"), root());
  EXPECT_EQ(utils::Env().Get("ZORVANE_DATA_PATH"), root());
  EXPECT_EQ(utils::Env().Get("ZORVANE_ROOT"), root());

  Listed(persona("abcd_1234"));
  ASSERT_EQ(pellan::UsePersona(root(), "abcd_1234").value(), persona("abcd_1234"));
  EXPECT_EQ(Read(root() + "/CURRENT"), "abcd_1234\n");
  EXPECT_EQ(utils::GetPWD(), persona("abcd_1234"));
  EXPECT_EQ(utils::Env().Get("ZORVANE_DATA_PATH"), persona("abcd_1234"));
  // Home and data path follow the persona, while the root variable stays with the device. If it
  // moved too, the next switch would look for persona/ inside a persona's folder.
  EXPECT_EQ(utils::Env().Get("ZORVANE_ROOT"), root());
  // The argument is a different path on purpose: the root recorded by UsePersona has to win over
  // it.
  EXPECT_EQ(utils::DeviceRoot("/elsewhere"), root());
  EXPECT_EQ(pellan::CurrentPersona(root()), "abcd_1234");

  struct Case {
    std::string name;
    std::string error;
  };
  // The first four fail on their form. "abcd_1234" with a line break is among them although
  // CurrentPersona accepts that text from the file: names passed in are not trimmed. "ffff_0000"
  // has a valid form but no folder, hence the other message.
  for (const Case& c : {Case{"a/b", "not a DID"}, Case{"..", "not a DID"},
                        Case{"../abcd_1234", "not a DID"}, Case{"abcd_1234\n", "not a DID"},
                        Case{"ffff_0000", "no such DID on this device"}}) {
    SCOPED_TRACE(c.name);
    brova::Result<std::string> r = pellan::UsePersona(root(), c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // A refused switch must leave both halves as they were, the file and the environment;
    // otherwise this process and the next start would disagree on the persona.
    EXPECT_EQ(Read(root() + "/CURRENT"), "abcd_1234\n");
    EXPECT_EQ(utils::GetPWD(), persona("abcd_1234"));
  }
}

TEST_F(Personas, UseShortTakesTheFirstOfAShortForm) {
  const app::KestrumConfig a = Listed(persona("aaaa_0001"));
  const app::KestrumConfig b = Listed(persona("bbbb_0002"));
  // The short form is looked up among the stored DIDs, not among folder names: b's folder is
  // called "bbbb_0002" whatever its DID's short form is.
  ASSERT_EQ(pellan::UseShort(root(), utils::Short(Did(b))).value(), persona("bbbb_0002"));
  EXPECT_EQ(Read(root() + "/CURRENT"), "bbbb_0002\n");
  brova::Result<std::string> none = pellan::UseShort(root(), "0000_0000");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no such DID on this device");

  // Two folders with one DID share its short form: the first in stored order is reached.
  Write(persona("cccc_0003/key/public.toml"), keytest::PublicText(a), 0644);
  Write(persona("cccc_0003/key/private.toml"), "x");
  // "aaaa_0001" comes before "cccc_0003" in byte order, so the later folder cannot be reached by
  // its short form.
  EXPECT_EQ(pellan::UseShort(root(), utils::Short(Did(a))).value(), persona("aaaa_0001"));
}

TEST_F(Personas, NewNamesCountUpFromTheShortForm) {
  // The plain short form is tried first and the count then starts at 2; there is no "-1".
  EXPECT_EQ(pellan::NewPersonaName(root(), "abcd_1234").value(), "abcd_1234");
  fs::create_directories(persona("abcd_1234"));  // an empty leftover counts as taken
  EXPECT_EQ(pellan::NewPersonaName(root(), "abcd_1234").value(), "abcd_1234-2");
  Write(persona("abcd_1234-2"), "a file counts too");
  EXPECT_EQ(pellan::NewPersonaName(root(), "abcd_1234").value(), "abcd_1234-3");
  // The link's target does not exist, so a test that follows links would call this name free. The
  // entry itself has to be looked at.
  fs::create_symlink("/nonexistent", persona("abcd_1234-3"));  // so does a dangling link
  EXPECT_EQ(pellan::NewPersonaName(root(), "abcd_1234").value(), "abcd_1234-4");

  // The plain name, "-2" and "-3" are taken by now, so filling starts at 4 and includes the last
  // number allowed. After that the search gives an error instead of counting on.
  for (int n = 4; n <= pellan::kMaxPersonaNames; ++n) {
    fs::create_directory(persona("abcd_1234-" + std::to_string(n)));
  }
  brova::Result<std::string> full = pellan::NewPersonaName(root(), "abcd_1234");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "no free persona name for abcd_1234");
}

// A persona folder the process may not search ends the search with an error: in a child
// dropped to an unprivileged user when the tests run as root, else by the folder's mode.
TEST_F(Personas, AnUnsearchableFolderEndsTheNameSearch) {
  fs::create_directories(persona("abcd_1234"));
  // The child may run as another user, which needs search permission on the root to get as far as
  // the persona folder.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  // Mode 0600 lacks the search bit, so a lookup inside the folder fails even for its owner. The
  // superuser is exempt from that, which is why the child drops its rights first.
  ASSERT_EQ(::chmod((root() + "/persona").c_str(), 0600), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      const gid_t nobody = 65534;
      // Groups go first, then the group id, the user id last: once the user id is dropped, the
      // process may no longer change the other two.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(3);
      }
    }
    brova::Result<std::string> r = pellan::NewPersonaName(root(), "abcd_1234");
    // _exit leaves the child without running destructors or exit handlers. A normal return would
    // carry on with the test in the child and remove the temporary folder the parent still uses.
    if (r) ::_exit(1);
    ::_exit(r.error().Message().find("Permission denied") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  // The child has to be finished before the mode is put back, or it might find the folder
  // searchable.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((root() + "/persona").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a name was given, 2: another error, 3: no drop";
}

TEST_F(Personas, ImportPersonaAddsANewDIDAndMakesItCurrent) {
  Listed(root());
  const app::KestrumConfig c = keytest::NewConf();
  const keytest::Pair pair = keytest::SealedPair(c);
  brova::Result<pellan::Imported> r =
      pellan::ImportPersona(root(), pair.public_text, pair.enc, kPass, keytest::kCheap);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string name = utils::Short(Did(c));
  // The short form is still free here, so the folder takes it without a number.
  EXPECT_EQ(r->folder, persona(name));
  EXPECT_EQ(pellan::DidOf(r->conf), Did(c));
  EXPECT_EQ(Read(root() + "/CURRENT"), name + "\n");
  EXPECT_EQ(utils::GetPWD(), persona(name));
  EXPECT_TRUE(pellan::UnlockEnc(persona(name), kPass));

  // The same DID again: nothing written, that persona made current.
  pellan::UsePersona(root(), "").value();
  // Kept for comparison: importing a DID that is already stored must not replace its sealed file,
  // even though a new pair is handed in.
  const std::string before = Read(persona(name) + "/key/enc_private.toml");
  const keytest::Pair again = keytest::SealedPair(c);
  r = pellan::ImportPersona(root(), again.public_text, again.enc, kPass, keytest::kCheap);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->folder, persona(name));
  EXPECT_EQ(Read(persona(name) + "/key/enc_private.toml"), before);
  EXPECT_EQ(Read(root() + "/CURRENT"), name + "\n");
  // A match by DID comes before the search for a free name. Were it the other way round, the taken
  // short form would lead to a second folder ending in "-2".
  EXPECT_FALSE(fs::exists(persona(name + "-2")));

  // A wrong passphrase writes nothing.
  const app::KestrumConfig d = keytest::NewConf();
  const keytest::Pair other = keytest::SealedPair(d);
  r = pellan::ImportPersona(root(), other.public_text, other.enc, "not the passphrase",
                            keytest::kCheap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wrong passphrase");
  // The pair has to be opened with the passphrase before a folder is made, so a failed import
  // leaves no empty leftover that would count as a taken name.
  EXPECT_FALSE(fs::exists(persona(utils::Short(Did(d)))));
}

TEST_F(Personas, ATakenShortFormGetsANumber) {
  const app::KestrumConfig c = keytest::NewConf();
  const std::string name = utils::Short(Did(c));
  fs::create_directories(persona(name));
  // Both folders are empty and hold no DID, so the import sees no stored persona in them, only
  // taken names: with the short form and "-2" gone, "-3" is next.
  fs::create_directories(persona(name + "-2"));
  const keytest::Pair pair = keytest::SealedPair(c);
  brova::Result<pellan::Imported> r =
      pellan::ImportPersona(root(), pair.public_text, pair.enc, kPass, keytest::kCheap);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->folder, persona(name + "-3"));
}

TEST_F(Personas, ImportForNextOnlyNamesItInCurrent) {
  Listed(root());
  // The full environment is kept, not just the persona variables, so that a change to any entry
  // shows up below.
  const std::vector<std::string> env_before = utils::Env().Entries();
  const app::KestrumConfig c = keytest::NewConf();
  const keytest::Pair pair = keytest::SealedPair(c);
  brova::Result<std::string> r =
      pellan::ImportForNext(root(), pair.public_text, pair.enc, kPass, keytest::kCheap);
  ASSERT_TRUE(r) << r.error().Message();
  // This import returns the persona's name, whereas ImportPersona returns a folder and the opened
  // configuration.
  EXPECT_EQ(*r, utils::Short(Did(c)));
  EXPECT_EQ(Read(root() + "/CURRENT"), *r + "\n");
  // The running process stays with its present persona; the new one takes effect when a later
  // start reads CURRENT.
  EXPECT_EQ(utils::Env().Entries(), env_before);
  EXPECT_EQ(pellan::CurrentPersona(root()), *r);
}

// With the root and a persona folder holding one DID, the import selects the first one and
// the import for the next start the last.
TEST_F(Personas, OneDIDTwiceFirstAndLast) {
  const app::KestrumConfig c = keytest::NewConf();
  // In stored order the root, with its empty name, comes before "abcd_1234". That makes the root
  // the first match and the folder the last.
  keytest::WriteSealed(root(), c);
  keytest::WriteSealed(persona("abcd_1234"), c);
  const keytest::Pair pair = keytest::SealedPair(c);
  brova::Result<pellan::Imported> now =
      pellan::ImportPersona(root(), pair.public_text, pair.enc, kPass, keytest::kCheap);
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(now->folder, root());
  EXPECT_EQ(Read(root() + "/CURRENT"), "\n");
  brova::Result<std::string> next =
      pellan::ImportForNext(root(), pair.public_text, pair.enc, kPass, keytest::kCheap);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(Read(root() + "/CURRENT"), "abcd_1234\n");
}

// Children killed at random moments while they switch between two personas always leave
// CURRENT naming one of them.
TEST_F(Personas, KilledSwitchesLeaveOneName) {
  Listed(persona("aaaa_0001"));
  Listed(persona("bbbb_0002"));
  // A child may be killed before its first switch is done, so CURRENT must already hold one of the
  // two names.
  pellan::UsePersona(root(), "aaaa_0001").value();
  // The fixed seed repeats the same waiting times in each run; where exactly a kill lands still
  // depends on scheduling.
  std::mt19937 rng(20240612);
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end, so the child cannot fall back into the test code; the kill signal is
      // its way out. The first switch, n = 0, goes to "bbbb_0002".
      for (int n = 0;; ++n) (void)pellan::UsePersona(root(), n % 2 ? "aaaa_0001" : "bbbb_0002");
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 5000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for, so no writer is left. An empty or half-written name here
    // would mean that the file is not replaced in one step.
    const std::string current = Read(root() + "/CURRENT");
    EXPECT_TRUE(current == "aaaa_0001\n" || current == "bbbb_0002\n") << current;
  }
}

}  // namespace
