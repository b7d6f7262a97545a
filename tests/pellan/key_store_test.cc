// The key store driven as the local web UI drives it: states, the start hand-over, unlocking
// across personas, restores and imports, and the SSH keys kept with the key.
#include "pellan/key_store.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "keys_test_util.h"
#include "pellan/key_check.h"
#include "pellan/persona.h"
#include "pellan/plain_key.h"
#include "pellan/ssh_creds.h"
#include "utils/process_env.h"
#include "utils/short_form.h"

namespace {

namespace app = brova::app;
namespace fs = std::filesystem;
using keytest::Did;
using keytest::kCheap;
using keytest::kPass;
using keytest::Read;

// A second passphrase, for keys that kPass must not open.
constexpr const char* kOther = "another passphrase";

// Each test drives a store through its states: "none" without a key, "locked" with a sealed one,
// "running" once a configuration has been handed over. What the store wrote is then checked on
// disk.
class KeyStoreTest : public testing::Test {
 protected:
  void SetUp() override { testutil::RegisterMorvekService(); }
  // Unlocking a persona sets ZORVANE_HOME for the whole process, which outlives the fixture; the
  // next test must not inherit it.
  void TearDown() override { keytest::ForgetPersonaEnv(); }
  const std::string& root() const { return root_.path(); }
  std::string persona(const std::string& name) const { return root() + "/persona/" + name; }
  // Gives a new store on the folders as they are now, as a restart of the program would. The
  // argument dir is the home to start from, and root() is where the personas and CURRENT are.
  std::shared_ptr<pellan::KeyStore> Store(const std::string& dir) {
    return pellan::KeyStore::ForFolder(dir, root(), {.params = kCheap});
  }

  testutil::TempDir root_{"vimo-keystore"};
};

TEST_F(KeyStoreTest, KeygenStartsTheNodeOnce) {
  auto store = Store(root());
  EXPECT_EQ(store->State(), "none");
  EXPECT_EQ(store->KeyDir(), root() + "/key");
  ASSERT_FALSE(store->Keygen(kPass));
  EXPECT_EQ(store->State(), "running");
  // The configuration is passed through a channel: whoever starts the node receives it there,
  // whichever way the key was opened.
  const app::KestrumConfig conf = store->Opened().Receive().value();
  EXPECT_TRUE(pellan::ListedOK(Read(root() + "/key/public.toml"), conf).ok());
  EXPECT_TRUE(store->SSH().lines.empty());
  // All four ways to start are closed once one has succeeded. The state is checked before the
  // arguments: the empty texts given to Restore bring up "already running" and no complaint about
  // their form.
  for (brova::Error err : {store->Keygen(kPass), store->Unlock(kPass),
                           store->Restore("", "", kPass), store->UsePersona("x")}) {
    EXPECT_EQ(err.Message(), "already running");
  }
  // The channel accepts one configuration only, so a second start cannot slip in behind the state
  // check.
  EXPECT_FALSE(store->Opened().Send(conf)) << "one configuration per store";
  const pellan::TouchKeys::PersonaList p = store->Personas();
  EXPECT_EQ(p.shorts, (std::vector<std::string>{utils::Short(Did(conf))}));
  EXPECT_EQ(p.current, utils::Short(Did(conf)));
}

TEST_F(KeyStoreTest, APlainKeyRunsFromTheStart) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WritePlain(root(), c);
  ASSERT_TRUE(pellan::SetSSHPlain(root(), "", "ed25519", "n"));
  auto store = Store(root());
  // A plain key needs no passphrase, so the store is already running when it is made, and its SSH
  // keys are there at once.
  EXPECT_EQ(store->State(), "running");
  EXPECT_EQ(store->SSH().lines.size(), 1u);
  EXPECT_EQ(store->Unlock(kPass).Message(), "already running");
}

TEST_F(KeyStoreTest, LockedUntilUnlocked) {
  const app::KestrumConfig c = keytest::NewConf();
  std::vector<pellan::SshPlain> keys{pellan::NewSSHKey(Did(c), "ed25519").value()};
  keytest::Write(root() + "/key/enc_private.toml", pellan::SealConfSSH(c, kPass, keys, kCheap).value());
  keytest::Write(root() + "/key/public.toml", keytest::PublicText(c), 0644);
  auto store = Store(root());
  EXPECT_EQ(store->State(), "locked");
  // With a single key on the device the message is the simple one; with several, a passphrase that
  // fits none gets a different text.
  EXPECT_EQ(store->Unlock(kOther).Message(), "wrong passphrase");
  // A failed try changes nothing, so the next one can still succeed.
  EXPECT_EQ(store->State(), "locked");
  ASSERT_FALSE(store->Unlock(kPass));
  EXPECT_EQ(store->State(), "running");
  EXPECT_EQ(Did(store->Opened().Receive().value()), Did(c));
  EXPECT_EQ(store->SSH().lines, (std::vector<std::string>{keys[0].line}));
  // Unlocking records which key was used; the root is recorded as an empty name.
  EXPECT_EQ(Read(root() + "/CURRENT"), "\n");
}

// Two personas under one passphrase: the current one starts; a passphrase that opens only
// the other makes that one current.
TEST_F(KeyStoreTest, UnlockSearchesThePersonas) {
  const app::KestrumConfig a = keytest::NewConf(), b = keytest::NewConf(), d = keytest::NewConf();
  keytest::WriteSealed(root(), a);
  keytest::WriteSealed(persona("bbbb_0002"), b);
  // Sealed under the other passphrase, so that only a search through all the keys can find it.
  keytest::WriteSealed(persona("dddd_0004"), d, kOther);
  {
    auto store = Store(persona("bbbb_0002"));
    // The root's key opens with kPass too, but the folder the store was made for is tried first.
    ASSERT_FALSE(store->Unlock(kPass));
    EXPECT_EQ(Did(store->Opened().Receive().value()), Did(b));
    EXPECT_EQ(Read(root() + "/CURRENT"), "bbbb_0002\n");
  }
  {
    // Starts from the root, whose key this passphrase does not open. The search goes on to the
    // personas, and the one that opens becomes the store's folder, the entry in CURRENT and the
    // process's home.
    auto store = Store(root());
    ASSERT_FALSE(store->Unlock(kOther));
    EXPECT_EQ(Did(store->Opened().Receive().value()), Did(d));
    EXPECT_EQ(store->KeyDir(), persona("dddd_0004") + "/key");
    EXPECT_EQ(Read(root() + "/CURRENT"), "dddd_0004\n");
    EXPECT_EQ(utils::Env().Get("ZORVANE_HOME"), persona("dddd_0004"));
    EXPECT_EQ(store->Personas().current, utils::Short(Did(d)));
  }
  // A new store is needed, since the one above is running and would refuse.
  auto store = Store(root());
  EXPECT_EQ(store->Unlock("no key has this one").Message(),
            "this passphrase opens none of the DIDs on this device");
  EXPECT_EQ(store->State(), "locked");
}

TEST_F(KeyStoreTest, AKeyOfAnUnlistedDIDDoesNotStart) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::Write(root() + "/key/enc_private.toml", pellan::SealConf(c, kPass, kCheap).value());
  // The public file names a different DID from the one the sealed key generates.
  keytest::Write(root() + "/key/public.toml", keytest::PublicText(keytest::NewConf()), 0644);
  auto store = Store(root());
  // The passphrase is right and decryption works. The start is refused afterwards, because the DID
  // is compared with those on record, and the store stays locked.
  EXPECT_EQ(store->Unlock(kPass).Message(),
            "the decrypted key generates none of the DIDs recorded on this device");
  EXPECT_EQ(store->State(), "locked");
}

TEST_F(KeyStoreTest, UsePersonaBeforeTheStart) {
  const app::KestrumConfig a = keytest::NewConf(), b = keytest::NewConf();
  keytest::WriteSealed(root(), a);
  keytest::WriteSealed(persona("bbbb_0002"), b);
  auto store = Store(root());
  EXPECT_EQ(store->UsePersona("0000_0000").Message(), "no such DID on this device");
  // A persona is chosen by the short form of its DID, not by its folder, which has an unrelated
  // name here.
  ASSERT_FALSE(store->UsePersona(utils::Short(Did(b))));
  EXPECT_EQ(store->KeyDir(), persona("bbbb_0002") + "/key");
  EXPECT_EQ(store->Personas().shorts,
            (std::vector<std::string>{utils::Short(Did(a)), utils::Short(Did(b))}));
  // Both keys open with this passphrase, so getting b shows that the earlier choice is what
  // counts.
  ASSERT_FALSE(store->Unlock(kPass));
  EXPECT_EQ(Did(store->Opened().Receive().value()), Did(b));
}

TEST_F(KeyStoreTest, RestoreIntoANewDeviceOrAsAPersona) {
  const app::KestrumConfig a = keytest::NewConf(), b = keytest::NewConf();
  std::vector<pellan::SshPlain> keys{pellan::NewSSHKey(Did(a), "ed25519").value()};
  const std::string enc = pellan::SealConfSSH(a, kPass, keys, kCheap).value();
  auto fresh = Store(root());
  // The failed restore leaves the store without a key and open to another try, which the next line
  // makes on the same object.
  EXPECT_EQ(fresh->Restore(keytest::PublicText(a), enc, kOther).Message(), "wrong passphrase");
  ASSERT_FALSE(fresh->Restore(keytest::PublicText(a), enc, kPass));
  EXPECT_EQ(Did(fresh->Opened().Receive().value()), Did(a));
  // The SSH keys travel inside the sealed text, so a restore brings them back along with the node
  // key.
  EXPECT_EQ(fresh->SSH().lines, (std::vector<std::string>{keys[0].line}));
  EXPECT_FALSE(fs::exists(root() + "/key/private.toml"));

  // A device with a key: the backup becomes a persona, made current.
  auto next = Store(root());
  const keytest::Pair pb = keytest::SealedPair(b);
  ASSERT_FALSE(next->Restore(pb.public_text, pb.enc, kPass));
  const std::string name = utils::Short(Did(b));
  // A restored persona's folder is named after the short form of its DID.
  EXPECT_EQ(next->KeyDir(), persona(name) + "/key");
  EXPECT_EQ(Read(root() + "/CURRENT"), name + "\n");
  EXPECT_EQ(Did(next->Opened().Receive().value()), Did(b));
}

// An import during a run prepares the next start: CURRENT changes on disk, while the running store
// keeps its folder and still backs up its own DID.
TEST_F(KeyStoreTest, ImportNextWhileRunning) {
  const app::KestrumConfig a = keytest::NewConf(), b = keytest::NewConf();
  keytest::WritePlain(root(), a);
  auto store = Store(root());
  const keytest::Pair pb = keytest::SealedPair(b);
  EXPECT_EQ(store->ImportNext(pb.public_text, pb.enc, kPass).value(), utils::Short(Did(b)));
  EXPECT_EQ(pellan::CurrentPersona(root()), utils::Short(Did(b)));
  EXPECT_EQ(store->KeyDir(), root() + "/key");
  EXPECT_EQ(store->BackupText(kPass).value().short_did, utils::Short(Did(a)));
}

TEST_F(KeyStoreTest, SetSSHMakesAndRefusesCopies) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WriteSealed(root(), c);
  auto store = Store(root());
  // The note is checked by SshNote, whose message must come through unchanged; comparing with it
  // keeps the wording in one place.
  EXPECT_EQ(store->SetSSH(kPass, "", "ed25519", "bad # note").error().Message(),
            pellan::SshNote("bad # note").error().Message());
  EXPECT_EQ(store->SetSSH(kOther, "", "ed25519", "").error().Message(), "wrong passphrase");

  // The kind is given with spaces around it and has to be trimmed.
  brova::Result<std::string> rsa = store->SetSSH(kPass, "", " rsa-4096 ", "big one");
  ASSERT_TRUE(rsa) << rsa.error().Message();
  EXPECT_TRUE(rsa->starts_with("ssh-rsa ")) << *rsa;
  EXPECT_TRUE(rsa->ends_with(" big one")) << *rsa;
  const std::vector<pellan::SshPlain> opened =
      pellan::SshOpenAll(pellan::ReadEnc(root()).value(), kPass).value();
  ASSERT_EQ(opened.size(), 1u);
  const pellan::SshSigner rsa_key =
      pellan::ParseSshPrivateKey(std::string(opened[0].priv.begin(), opened[0].priv.end())).value();
  // A 4096-bit modulus alone takes 4096 / 8 = 512 bytes, and the blob adds the type name, the
  // exponent and the length fields. A 2048-bit key, with 256 bytes of modulus, would stay well
  // below.
  EXPECT_EQ(rsa_key.PublicBlob().size() > 512, true) << "4096 bits";
  EXPECT_EQ(store->SSH().lines, (std::vector<std::string>{*rsa}));

  // The same key pasted again, under another note, is refused.
  const std::string pasted(opened[0].priv.begin(), opened[0].priv.end());
  // Copies are recognised by the key itself, so a new note does not make it a different one.
  EXPECT_EQ(store->SetSSH(kPass, pasted, "", "other note").error().Message(),
            "this SSH key is already kept here");
  // With neither a pasted key nor a kind given, an ed25519 key is made.
  brova::Result<std::string> ed = store->SetSSH(kPass, "", "", "");
  ASSERT_TRUE(ed) << ed.error().Message();
  EXPECT_TRUE(ed->starts_with("ssh-ed25519 "));
  // New keys go to the end, which keeps the indexes used by NoteSSH in place.
  EXPECT_EQ(store->SSH().lines, (std::vector<std::string>{*rsa, *ed}));
  // Adding an SSH key rewrites the file that also holds the node key, so that one is tried again.
  EXPECT_TRUE(pellan::UnlockEnc(root(), kPass)) << "the node key still opens";
}

TEST_F(KeyStoreTest, SSHOperationsNeedAKey) {
  auto store = Store(root());
  EXPECT_EQ(store->SetSSH(kPass, "", "", "").error().Message(), "no key on this device");
  EXPECT_EQ(store->NoteSSH(kPass, 0, "").error().Message(), "no key on this device");
}

// A file whose only SSH key is in the older single-key form: a note moves it into the array.
TEST_F(KeyStoreTest, NoteSSHOnAnOlderSingleKey) {
  const app::KestrumConfig c = keytest::NewConf();
  const pellan::SshPlain k = pellan::NewSSHKey(Did(c), "ed25519").value();
  // Builds the older form from a current file: the single array entry is copied into the three
  // top-level fields and the array is cleared. The ciphertext is unchanged, so it still opens with
  // kPass.
  pellan::EncFile f = pellan::DecodeEnc(pellan::SealConfSSH(c, kPass, {k}, kCheap).value()).value();
  f.SSHPublic = f.SSH[0].Public;
  f.SSHNonce = f.SSH[0].Nonce;
  f.SSHCipher = f.SSH[0].Cipher;
  f.SSH.clear();
  keytest::Write(root() + "/key/enc_private.toml", pellan::EncodeEnc(f).value());
  keytest::Write(root() + "/key/public.toml", keytest::PublicText(c), 0644);
  auto store = Store(root());

  // One key means that 0 is the only valid index; -1 and 1 test both edges. The passphrase is
  // right in both calls, so the index alone is refused.
  EXPECT_EQ(store->NoteSSH(kPass, -1, "x").error().Message(), "no such SSH key here");
  EXPECT_EQ(store->NoteSSH(kPass, 1, "x").error().Message(), "no such SSH key here");
  EXPECT_EQ(store->NoteSSH(kOther, 0, "x").error().Message(), "wrong passphrase");
  brova::Result<std::string> line = store->NoteSSH(kPass, 0, "new  note");
  ASSERT_TRUE(line) << line.error().Message();
  // The two spaces typed in the note become one.
  EXPECT_EQ(*line, pellan::WithNote(k.line, "new note"));
  const pellan::EncFile back = pellan::ReadEnc(root()).value();
  // The old fields must be emptied when the key moves, or it would be kept twice.
  EXPECT_TRUE(back.SSHPublic.empty() && back.SSHCipher.empty());
  ASSERT_EQ(back.SSH.size(), 1u);
  EXPECT_EQ(back.SSH[0].Public, *line);
  EXPECT_EQ(store->SSH().lines, (std::vector<std::string>{*line}));

  // An empty note leaves the type and the base64 only.
  line = store->NoteSSH(kPass, 0, "");
  ASSERT_TRUE(line);
  EXPECT_EQ(pellan::ParseAuthorizedKey(*line).value().comment, "");
  // One space between the type and the base64 means that no blank is left where the note was.
  EXPECT_EQ(std::count(line->begin(), line->end(), ' '), 1);
}

TEST_F(KeyStoreTest, PlainSSHKeysGoToTheirList) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WritePlain(root(), c);
  auto store = Store(root());
  // The node key is plain, so there is no passphrase to give, and the SSH key goes to the plain
  // list instead of a sealed file.
  brova::Result<std::string> line = store->SetSSH("", "", "ecdsa-p384", "plain");
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(pellan::PlainSSHRead(root()).at(0).Line, *line);
  EXPECT_EQ(store->SSH().lines, (std::vector<std::string>{*line}));
  brova::Result<std::string> noted = store->NoteSSH("", 0, "renamed");
  ASSERT_TRUE(noted);
  EXPECT_EQ(store->SSH().lines, (std::vector<std::string>{*noted}));
}

TEST_F(KeyStoreTest, AServerPageOffersLess) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WritePlain(root(), c);
  ASSERT_TRUE(pellan::SetSSHPlain(root(), "", "ed25519", ""));
  // The same plain key as for a local store, but the SSH keys stay out of reach: the list is empty
  // although one was written just above.
  auto store = pellan::KeyStore::ForServerPage(root(), root(), {.params = kCheap});
  EXPECT_EQ(store->State(), "running");
  EXPECT_EQ(store->KeyDir(), root() + "/key");
  EXPECT_EQ(store->Personas().current, utils::Short(Did(c)));
  EXPECT_TRUE(store->SSH().lines.empty() && store->SSH().signers.empty());
  // Splitting a pasted text does not touch the stored keys, so it is still offered.
  EXPECT_TRUE(store->SplitPlain(keytest::KeyText(c) + keytest::PublicText(c)));
  const keytest::Pair p = keytest::SealedPair(keytest::NewConf());
  for (const brova::Error& err :
       {store->BackupText(kPass).error(), store->ImportNext(p.public_text, p.enc, kPass).error(),
        store->SetSSH(kPass, "", "", "").error(), store->NoteSSH(kPass, 0, "").error()}) {
    EXPECT_EQ(err.Message(), "not offered on a server's web page");
  }
  // The refused import must not have changed the current persona either.
  EXPECT_EQ(pellan::CurrentPersona(root()), "");
}

// SplitPlain takes no lock: it answers while a slow unlock holds the store.
TEST_F(KeyStoreTest, SplitPlainAnswersWhileAnUnlockRuns) {
  const app::KestrumConfig c = keytest::NewConf();
  // Sealed with these parameters instead of kCheap, to keep the unlock busy long enough to be
  // overtaken.
  keytest::Write(root() + "/key/enc_private.toml",
                 pellan::SealConf(c, kPass, pellan::Argon2Params{4, 65536, 1}).value());
  keytest::Write(root() + "/key/public.toml", keytest::PublicText(c), 0644);
  auto store = Store(root());
  // Read before the thread starts. Read later, it could already include the unlock's run, and the
  // waiting loop below would never end.
  const uint64_t runs = pellan::Argon2idRuns();
  std::atomic<bool> done{false};
  std::thread unlock([&] {
    EXPECT_FALSE(store->Unlock(kPass));
    done = true;
  });
  while (pellan::Argon2idRuns() == runs) std::this_thread::yield();  // inside, lock held
  // The public part comes first here, while the server page test puts the private part first; both
  // orders are accepted.
  std::optional<pellan::PlainPair> pair = store->SplitPlain(keytest::PublicText(c) + keytest::KeyText(c));
  // Must be taken before the join, after which done is true in any case.
  const bool answered_first = !done.load();
  unlock.join();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->private_text.starts_with(keytest::KeyText(c)));
  EXPECT_TRUE(answered_first);
}

// The terminal unlock: three tries, each error on its own line.
struct Typed {
  // Answers are given out from the front. When none is left the reader returns no value, which
  // stands for a terminal that cannot be used.
  std::deque<std::string> answers;
  int asked = 0;
  pellan::PassReader Reader() {
    // The lambda keeps a pointer to this object, so the Typed must outlive the reader it gave out.
    return [this](std::string_view prompt) -> std::optional<std::string> {
      EXPECT_EQ(prompt, "Passphrase for your DID: ");
      ++asked;
      if (answers.empty()) return std::nullopt;
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

TEST_F(KeyStoreTest, TerminalUnlock) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WriteSealed(root(), c);
  {
    pellan::KeyStore store(root(), root(), false, {}, {.params = kCheap});
    // Three wrong answers use up all the tries. Each prints its line, and the final error is
    // returned to the caller, not printed.
    Typed typed{{"wrong one here", "wrong two here", "wrong three here"}};
    std::ostringstream out;
    brova::Result<app::KestrumConfig> r = pellan::TermUnlock(store, typed.Reader(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "three wrong passphrases");
    EXPECT_EQ(out.str(), "wrong passphrase\nwrong passphrase\nwrong passphrase\n");
  }
  {
    pellan::KeyStore store(root(), root(), false, {}, {.params = kCheap});
    Typed typed{{"wrong one here", kPass}};
    std::ostringstream out;
    brova::Result<app::KestrumConfig> r = pellan::TermUnlock(store, typed.Reader(), out);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Did(*r), Did(c));
    // The right answer ends the asking, so one wrong and one right make two prompts.
    EXPECT_EQ(typed.asked, 2);
  }
  {
    pellan::KeyStore store(root(), root(), false, {}, {.params = kCheap});
    // Without any answer the loop stops at the first prompt and does not count it as a wrong
    // passphrase: nothing is printed, and the error tells the user to use a terminal.
    Typed typed{{}};
    std::ostringstream out;
    brova::Result<app::KestrumConfig> r = pellan::TermUnlock(store, typed.Reader(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "the key is encrypted: start Vimo in a terminal, to type its passphrase");
    EXPECT_EQ(out.str(), "");
  }
}

// Where stty does not exist, the terminal unlock asks nothing.
TEST_F(KeyStoreTest, NoSttyNoPrompt) {
  const app::KestrumConfig c = keytest::NewConf();
  keytest::WriteSealed(root(), c);
  testutil::TempDir empty("vimo-nostty");
  // An empty folder as the only entry of PATH means that no stty can be found.
  utils::Env().Set("PATH", empty.path());
  // This form of TermUnlock takes no stream, so standard output is captured to see whether a
  // prompt was printed.
  testing::internal::CaptureStdout();
  brova::Result<app::KestrumConfig> r = pellan::TermUnlock(root(), root());
  const std::string printed = testing::internal::GetCapturedStdout();
  // Stands before the ASSERT, which returns from the test on failure and would leave the changed
  // PATH to the tests that follow.
  utils::Env().Forget("PATH");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the key is encrypted: start Vimo in a terminal, to type its passphrase");
  EXPECT_EQ(printed, "");
}

}  // namespace
