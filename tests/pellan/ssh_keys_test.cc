#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/unicode_space.h"
#include "brova/base/hex.h"
#include "keys_test_util.h"
#include "pellan/key_errors.h"
#include "pellan/ssh_creds.h"
#include "pellan/ssh_key.h"

namespace {

using keytest::kCheap;
using keytest::kPass;
using keytest::Read;
using testutil::RunCommand;
using testutil::TrimNewlines;

const std::string kVerify = std::string(VIMO_SOURCE_DIR) + "/tests/pellan/ssh_verify.py";
const std::string kDid = std::string(64, 'a') + "0123456789abcdef" + std::string(176, 'b');

std::string_view Text(const brova::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view f : api::Fields(s)) out.emplace_back(f);
  return out;
}

class SshKeys : public testing::Test {
 protected:
  testutil::TempDir dir_{"vimo-ssh"};
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // ssh-keygen's key files: "<name>" and "<name>.pub".
  void Keygen(const std::string& name, const std::string& args) {
    testutil::CommandResult r =
        RunCommand("ssh-keygen -q " + args + " -C 'made elsewhere' -f " + Path(name) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

TEST_F(SshKeys, EveryKindReadsWithSshKeygenAndSignsForPython) {
  const brova::Bytes data{'l', 'o', 'g', 'i', 'n', 0, 1, 2};
  for (const pellan::SshKind& kind : pellan::SshKinds()) {
    const std::string name(kind.name);
    brova::Result<pellan::SshPlain> key = pellan::NewSSHKey(kDid, name);
    ASSERT_TRUE(key) << name << ": " << key.error().Message();
    const std::vector<std::string> line = Fields(key->line);
    ASSERT_EQ(line.size(), 3u) << key->line;
    EXPECT_EQ(line[2], "vimo-aaaaaaaa") << name;

    const std::string text(Text(key->priv));
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << name;
    EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n")) << name;
    for (std::string_view l : Fields(text)) {
      if (!l.starts_with("-----") && !l.ends_with("-----")) {
        EXPECT_LE(l.size(), 70u);
      }
    }
    keytest::Write(Path(name), text, 0600);
    const std::vector<std::string> derived =
        Fields(TrimNewlines(RunCommand("ssh-keygen -y -f " + Path(name) + " 2>&1").out));
    ASSERT_GE(derived.size(), 2u) << name;
    EXPECT_EQ(derived[0], line[0]) << name;
    EXPECT_EQ(derived[1], line[1]) << name;
    if (derived.size() > 2) {
      EXPECT_EQ(derived[2], "vimo-aaaaaaaa") << name;
    }

    brova::Result<pellan::SshSigner> signer = pellan::ParseSshPrivateKey(text);
    ASSERT_TRUE(signer) << name << ": " << signer.error().Message();
    EXPECT_EQ(signer->AuthorizedLine(), line[0] + " " + line[1]);
    EXPECT_EQ(signer->Type(), line[0]);
    std::vector<std::string> algorithms = {""};
    if (signer->algo() == pellan::SshSigner::Algo::kRsa) algorithms.push_back("rsa-sha2-512");
    for (const std::string& algorithm : algorithms) {
      brova::Result<brova::Bytes> sig = signer->Sign(data, algorithm);
      ASSERT_TRUE(sig) << name;
      testutil::CommandResult py = keytest::Python(kVerify + " " + Path(name) + " " +
                                                   brova::HexEncode(data) + " " + brova::HexEncode(*sig));
      EXPECT_EQ(py.status, 0) << name << " " << algorithm << ": " << py.out;
    }
  }
  EXPECT_TRUE(Fields(pellan::NewSSHKey(kDid, "").value().line)[0] == "ssh-ed25519");
  brova::Result<pellan::SshPlain> unknown = pellan::NewSSHKey(kDid, "dsa");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown SSH key type \"dsa\"");
  EXPECT_EQ(Fields(pellan::NewSSHKey("abc", "").value().line)[2], "vimo-abc");
}

TEST_F(SshKeys, PastedKeysOfSshKeygen) {
  Keygen("ecdsa384", "-t ecdsa -b 384 -N ''");
  Keygen("rsa_pem", "-t rsa -b 2048 -m PEM -N ''");
  Keygen("ecdsa_pem", "-t ecdsa -b 256 -m PEM -N ''");
  Keygen("ecdsa_pkcs8", "-t ecdsa -b 521 -m PKCS8 -N ''");
  Keygen("ed25519", "-t ed25519 -N ''");
  EXPECT_TRUE(Read(Path("rsa_pem")).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_TRUE(Read(Path("ecdsa_pem")).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_TRUE(Read(Path("ecdsa_pkcs8")).starts_with("-----BEGIN PRIVATE KEY-----"));
  for (const char* name : {"ecdsa384", "rsa_pem", "ecdsa_pem", "ecdsa_pkcs8", "ed25519"}) {
    const std::string priv = Read(Path(name)), pub = Read(Path(std::string(name) + ".pub"));
    brova::Result<pellan::SshPlain> with_pub = pellan::PastedSSHKey("\n  " + priv + "\n\n", pub);
    ASSERT_TRUE(with_pub) << name << ": " << with_pub.error().Message();
    EXPECT_EQ(with_pub->line, TrimNewlines(pub)) << name;  // the comment kept
    EXPECT_EQ(Text(with_pub->priv), std::string(api::TrimSpace(priv)) + "\n") << name;
    brova::Result<pellan::SshPlain> alone = pellan::PastedSSHKey(priv, "");
    ASSERT_TRUE(alone) << name;
    const std::vector<std::string> f = Fields(pub);
    EXPECT_EQ(alone->line, f[0] + " " + f[1]) << name;
  }
}

TEST_F(SshKeys, PastedKeyRefusals) {
  Keygen("mine", "-t ed25519 -N ''");
  Keygen("other", "-t ecdsa -N ''");
  Keygen("locked", "-t ed25519 -N secretpass");
  Keygen("locked_pem", "-t rsa -b 2048 -m PEM -N secretpass");
  Keygen("locked_pkcs8", "-t ecdsa -m PKCS8 -N secretpass");
  EXPECT_NE(Read(Path("locked_pem")).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_TRUE(Read(Path("locked_pkcs8")).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  const std::string own_passphrase =
      "this private key has its own passphrase: remove it first (ssh-keygen -p), then paste it again";
  const std::string not_a_key =
      "this is not a private SSH key: paste the whole private key file (id_ed25519, id_ecdsa or id_rsa), "
      "from -----BEGIN to -----END";
  struct Case {
    std::string name, priv, pub, want;
  } cases[] = {
      {"own passphrase", Read(Path("locked")), "", own_passphrase},
      {"own passphrase, PEM", Read(Path("locked_pem")), "", own_passphrase},
      {"own passphrase, PKCS#8", Read(Path("locked_pkcs8")), "", own_passphrase},
      {"a public line as the private key", Read(Path("mine.pub")), "", not_a_key},
      {"no key at all", "hello", "", not_a_key},
      {"a cut key", Read(Path("mine")).substr(0, 200) + "\n-----END OPENSSH PRIVATE KEY-----\n", "", not_a_key},
      {"a foreign .pub", Read(Path("mine")), Read(Path("other.pub")),
       "the public key does not belong to this private key"},
      {"no public line", Read(Path("mine")), "ssh-ed25519 !!!!", "the public key is not an SSH public key line (the .pub file)"},
  };
  for (const Case& k : cases) {
    brova::Result<pellan::SshPlain> got = pellan::PastedSSHKey(k.priv, k.pub);
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().Message(), k.want) << k.name;
  }
}

TEST(SshNotes, Cleaning) {
  const std::string refused = "the note: no quotes, $, ` , \\ or # (a setup line carries it)";
  std::string e80, e81;
  for (int i = 0; i < 80; ++i) e80 += "\u00e9";
  e81 = e80 + "\u00e9";
  struct Case {
    std::string note, want;
    bool ok;
  } cases[] = {
      {"laptop", "laptop", true},
      {"  my   old\tlaptop \n", "my old laptop", true},
      {"work\u3000pc\u00a0two", "work pc two", true},
      {"", "", true},
      {std::string(80, 'a'), std::string(80, 'a'), true},
      {std::string(40, 'a') + "   " + std::string(39, 'b'), std::string(40, 'a') + " " + std::string(39, 'b'), true},
      {std::string(81, 'a'), "the note: at most 80 characters", false},
      {e80, e80, true},
      {e81, "the note: at most 80 characters", false},
      {"a#b", refused, false},
      {"cost $5", refused, false},
      {"it's", refused, false},
      {"say \"hi\"", refused, false},
      {"a`b`", refused, false},
      {"a\\b", refused, false},
      {std::string("bell\x07"), refused, false},
      {std::string("del\x7f"), refused, false},
  };
  for (const Case& k : cases) {
    brova::Result<std::string> got = pellan::SshNote(k.note);
    ASSERT_EQ(got.has_value(), k.ok) << k.note;
    EXPECT_EQ(got ? *got : got.error().Message(), k.want) << k.note;
  }
}

TEST(SshNotes, LinesAndKeys) {
  EXPECT_EQ(pellan::WithNote("ssh-ed25519 AAAA old note", "new"), "ssh-ed25519 AAAA new");
  EXPECT_EQ(pellan::WithNote("ssh-ed25519 AAAA old note", ""), "ssh-ed25519 AAAA");
  EXPECT_EQ(pellan::WithNote("ssh-ed25519\tAAAA", "x"), "ssh-ed25519 AAAA x");
  EXPECT_EQ(pellan::WithNote("lonely", "x"), "lonely");
  EXPECT_TRUE(pellan::SameSSHKey("ssh-ed25519 AAAA a", "ssh-ed25519  AAAA  b c"));
  EXPECT_FALSE(pellan::SameSSHKey("ssh-ed25519 AAAA", "ssh-ed25519 AAAB"));
  EXPECT_FALSE(pellan::SameSSHKey("ssh-ed25519", "ssh-ed25519"));
  EXPECT_EQ(pellan::ShortOf("0123456789"), "01234567");
  EXPECT_EQ(pellan::ShortOf("0123"), "0123");
}

TEST(SealedSshKeys, OpenSshSkipsKeysThatDoNotRead) {
  testutil::TempDir dir("vimo-ssh");
  const brova::app::KestrumConfig c = keytest::NewConf();
  pellan::SshPlain good = pellan::NewSSHKey(kDid, "ecdsa-p256").value();
  pellan::SshPlain bad{brova::Bytes{'n', 'o'}, "ssh-ed25519 AAAA broken"};
  keytest::Write(dir.path() + "/key/enc_private.toml", pellan::SealConfSSH(c, kPass, {bad, good}, kCheap).value());
  pellan::SshKeyList keys = pellan::OpenSSH(dir.path(), kPass);
  ASSERT_EQ(keys.signers.size(), 1u);
  ASSERT_EQ(keys.lines.size(), 1u);
  EXPECT_EQ(keys.lines[0], good.line);
  EXPECT_EQ(keys.signers[0].AuthorizedLine() + " vimo-aaaaaaaa", good.line);
  EXPECT_TRUE(pellan::OpenSSH(dir.path(), "wrong passphrase!").lines.empty());
  EXPECT_TRUE(pellan::OpenSSH(dir.path() + "/none", kPass).lines.empty());
}

}  // namespace
