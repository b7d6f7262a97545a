/*
 * Checks how api::SplitBackup cuts a backup text into its public and private parts at marker
 * lines, and when it refuses. Cases runs a table of whole texts through it,
 * CarriageReturnsBecomeLines covers CR LF line ends, and KeyLines tests the line helpers
 * IsKeyLine, TopPublic and MorvekPublic by themselves. The constants at the top are the pieces
 * from which the texts are put together.
 */
#include "api/backup_split.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The DID is in capitals here and in small letters in kEnc, so an expected text shows which of the
// two a Public line came from.
const std::string kPub =
    "[[servers]]\n  Address = \"tcp://0.0.0.0:40123\"\n  [servers.Services]\n"
    "    [servers.Services.MorvekService]\n      Public = \"ABCDEF\"\n      Suite = \"BN256\"\n";
const std::string kEnc =
    "# Your private key, encrypted with your passphrase (argon2id, AES-256-GCM).\n"
    "# Without the passphrase no one can open it, you included.\n"
    "Public = \"abcdef\"\nTime = 3\nCipher = \"00\"\n";
const std::string kHead = "# Vimo DID backup, DID abcd_cdef. Restore: ...\n";
const std::string kPubMark = "# --- public part ---\n";
const std::string kPrivMark = "# --- private part, locked by your passphrase ---\n";

std::string Crlf(std::string s) {
  // The search resumes two places on, behind the inserted pair. From at + 1 it would meet the same
  // line feed again and never end: a, LF, b becomes a, CR, LF, b and the search goes on at b.
  for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 2)) s.replace(at, 1, "\r\n");
  return s;
}

TEST(SplitBackup, Cases) {
  const std::string plain_enc = "Suite = \"Ed25519\"\n\n[Services]\n  [Services.MorvekService]\n    Private = \"01\"\n";
  const std::string ssh_only =
      "# comment\nTime = 3\n\n[[SSH]]\n  Public = \"ssh-ed25519 AAAA\"\n";
  // The expected parts may be written with indentation, which the loop below removes, and are
  // empty where splits is false.
  struct Case {
    std::string name, text;
    bool splits;
    std::string pub, priv;
  } cases[] = {
      {"current markers", kHead + kPubMark + kPub + kPrivMark + kEnc, true, kPub, kEnc},
      {"older markers", "# --- public.toml ---\n" + kPub + "  # --- enc_private.toml ---  \n\n" + kEnc + "\n\n",
       true, kPub, kEnc},
      {"both pairs: the current one", "# --- public.toml ---\nx = 1\n# --- enc_private.toml ---\ny = 2\n" + kPubMark +
           kPub + kPrivMark + kEnc,
       true, kPub, kEnc},
      {"first marker after the second", kPrivMark + kEnc + kPubMark + kPub, false, "", ""},
      {"nothing between the markers, older pair below", kPubMark + kPrivMark + kEnc + "# --- public.toml ---\n" + kPub +
           "# --- enc_private.toml ---\n" + kEnc,
       false, "", ""},
      {"nothing after the second marker", kPubMark + kPub + kPrivMark + " \n", false, "", ""},
      {"no markers", kPub + kEnc, false, "", ""},
      {"DID taken from the public part, as found",
       kPubMark + kPub + kPrivMark + "# one\n\n# two\nTime = 3\nCipher = \"00\"\n", true, kPub,
       "# one\n\n# two\nPublic = \"ABCDEF\"\nTime = 3\nCipher = \"00\"\n"},
      {"Public only inside [[SSH]] counts as lacking", kPubMark + kPub + kPrivMark + ssh_only, true, kPub,
       "# comment\nPublic = \"ABCDEF\"\nTime = 3\n\n[[SSH]]\n  Public = \"ssh-ed25519 AAAA\"\n"},
      {"comments only: the DID goes last", kPubMark + kPub + kPrivMark + "# a\n#b\n", true, kPub,
       "# a\n#b\nPublic = \"ABCDEF\"\n"},
      {"a plain private part", kPubMark + kPub + kPrivMark + plain_enc, true, kPub,
       "Public = \"ABCDEF\"\nSuite = \"Ed25519\"\n\n[Services]\n[Services.MorvekService]\nPrivate = \"01\"\n"},
      {"no DID anywhere", kPubMark + "[[servers]]\n  Public = \"x\"\n" + kPrivMark + "Time = 3\n", false, "", ""},
  };
  for (const Case& k : cases) {
    std::optional<api::BackupParts> got = api::SplitBackup(k.text);
    ASSERT_EQ(got.has_value(), k.splits) << k.name;
    if (!got) continue;
    // Lines come back without white space at their ends.
    std::string pub = k.pub, priv = k.priv;
    for (std::string* s : {&pub, &priv}) {
      // One space goes per turn and the search restarts from the front, so deeper indentation
      // takes several turns. The very first line is not touched, as no line feed precedes it.
      for (size_t at = s->find("\n "); at != std::string::npos; at = s->find("\n ")) s->erase(at + 1, 1);
    }
    EXPECT_EQ(got->public_text, pub) << k.name;
    EXPECT_EQ(got->private_text, priv) << k.name;
  }
}

TEST(SplitBackup, CarriageReturnsBecomeLines) {
  std::optional<api::BackupParts> got = api::SplitBackup(Crlf(kHead + kPubMark + kPub + kPrivMark + kEnc));
  ASSERT_TRUE(got);
  // Every carriage return is a line feed of its own: an empty line after each line.
  EXPECT_EQ(got->public_text,
            "[[servers]]\n\nAddress = \"tcp://0.0.0.0:40123\"\n\n[servers.Services]\n\n"
            "[servers.Services.MorvekService]\n\nPublic = \"ABCDEF\"\n\nSuite = \"BN256\"\n");
  EXPECT_TRUE(got->private_text.starts_with("# Your private key"));
  EXPECT_TRUE(got->private_text.find("\n\nPublic = \"abcdef\"\n\nTime = 3\n") != std::string::npos);
}

TEST(SplitBackup, KeyLines) {
  struct Case {
    const char* line;
    bool is_public;
  } cases[] = {{"Public = \"x\"", true}, {"Public=\"x\"", true}, {"Public\t =x", true},
               {"PublicKey = \"x\"", false}, {"Public", false}, {" Public = 1", false},
               {"Public x = 1", false}};
  // The name must start the line and be followed by an equals sign, with white space or nothing
  // between: PublicKey, a bare Public and an indented Public all fail.
  for (const Case& k : cases) EXPECT_EQ(api::IsKeyLine(k.line, "Public"), k.is_public) << k.line;
  // A Public line counts as top level when it stands above the first table header.
  EXPECT_TRUE(api::TopPublic("# c\nPublic = 1\n[x]"));
  EXPECT_FALSE(api::TopPublic("# c\n[x]\nPublic = 1"));
  // The first Public inside the service's own table wins, over both the earlier one of another
  // service and the later one. Its quotes are stripped as a run, three in front and two behind.
  EXPECT_EQ(api::MorvekPublic({"[servers.Services.Other]", "Public = \"no\"", "[servers.Services.MorvekService]",
                               "Suite = \"BN256\"", "Public = \"\"\"yes\"\"", "Public = \"later\""}),
            "yes");
  // The next header closes the table, so nothing is found and the result is empty.
  EXPECT_EQ(api::MorvekPublic({"[servers.Services.MorvekService]", "[other]", "Public = \"no\""}), "");
}

}  // namespace
