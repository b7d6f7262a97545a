/*
 * Turns a node's key configuration into a passphrase-sealed TOML text and back. Sealing derives
 * one AES key from the passphrase with Argon2id and encrypts the key text and any SSH keys with
 * it; the salt, nonce and cost parameters are stored in the clear beside the ciphertext. Opening
 * reads them back, derives the same key and checks that the decrypted configuration belongs to the
 * DID the file shows. PassKey is the one place here that runs Argon2id, so both directions share
 * its limits.
 */
#include "pellan/enc_key_file.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "api/identity.h"
#include "api/toml_lines.h"
#include "brova/app/file_io.h"
#include "brova/app/toml_codec.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "pellan/key_errors.h"
#include "pellan/key_folder.h"
#include "pellan/ssh_creds.h"

namespace pellan {
namespace {

namespace app = brova::app;
using brova::Bytes;
using brova::Error;
using brova::Fail;
using brova::Result;

brova::ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Plain text that is wiped when it goes: key texts pass through these.
class Secret {
 public:
  explicit Secret(Bytes b) : b_(std::move(b)) {}
  ~Secret() { OPENSSL_cleanse(b_.data(), b_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // The view points into this object's bytes and must not outlive it.
  std::string_view text() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

 private:
  Bytes b_;
};

// Only a count: no other data is published through it, so relaxed order is enough.
std::atomic<uint64_t> argon2id_runs{0};

Error ParamsInRange(const EncFile& f) {
  // Threads is bounded before it is multiplied, so the product stays small. With 4 threads, Memory
  // must be at least 32 KiB.
  const bool ok = f.Time >= 1 && f.Time <= kMaxTime && f.Threads >= 1 &&
                  f.Threads <= kMaxThreads && f.Memory >= 8 * f.Threads && f.Memory <= kMaxMemory;
  if (ok) return {};
  return Error::New(
      "enc_private.toml: Argon2id parameters out of range (Time 1..10, Memory 8×Threads..1048576 "
      "KiB, Threads 1..16)");
}

}  // namespace

Error CheckPassphrase(std::string_view pass) {
  if (pass.size() < kMinPassphrase) return brova::Errorf("passphrase: at least %d characters", kMinPassphrase);
  return {};
}

Result<AesGcm> PassKey(std::string_view pass, brova::ByteView salt, const EncFile& f) {
  // The parameters may come from a file, so they are checked before Argon2id spends the time and
  // memory they ask for.
  if (Error err = ParamsInRange(f)) return Fail(err);
  std::array<uint8_t, AesGcm::kKeySize> key;
  argon2id_runs.fetch_add(1, std::memory_order_relaxed);
  const int rc = argon2id_hash_raw(f.Time, f.Memory, f.Threads, pass.data(), pass.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Fail(brova::Errorf("argon2id: %s", argon2_error_message(rc)));
  AesGcm cipher(key);
  // The cipher holds its own copy of the key by now.
  OPENSSL_cleanse(key.data(), key.size());
  return cipher;
}

uint64_t Argon2idRuns() { return argon2id_runs.load(std::memory_order_relaxed); }

// Derives the cipher for a file already decoded, from the salt and costs stored in it. The
// passphrase is not verified here: a wrong one still gives a cipher, which then fails to open
// anything.
Result<AesGcm> EncGCM(const EncFile& f, std::string_view pass) {
  Result<Bytes> salt = brova::HexDecode(f.Salt);
  if (!salt) return Fail(salt.error());
  return PassKey(pass, *salt, f);
}

Result<std::string> EncodeEnc(const EncFile& f) {
  api::TomlLines w;
  w.Raw("# Your private key, encrypted with your passphrase (argon2id, AES-256-GCM).\n");
  w.Raw("# Without the passphrase no one can open it, you included.\n");
  w.Text(0, "Public", f.Public);
  w.Number(0, "Time", f.Time);
  w.Number(0, "Memory", f.Memory);
  w.Number(0, "Threads", f.Threads);
  w.Text(0, "Salt", f.Salt);
  w.Text(0, "Nonce", f.Nonce);
  w.Text(0, "Cipher", f.Cipher);
  // The optional fields are left out when empty. All top-level fields must come before the SSH
  // tables, since TOML assigns a key that follows a table header to that table.
  if (!f.SSHPublic.empty()) w.Text(0, "SSHPublic", f.SSHPublic);
  if (!f.SSHNonce.empty()) w.Text(0, "SSHNonce", f.SSHNonce);
  if (!f.SSHCipher.empty()) w.Text(0, "SSHCipher", f.SSHCipher);
  for (const SshCred& c : f.SSH) {
    w.Raw("\n");
    w.Header(0, {"SSH"}, true);
    w.Text(1, "Public", c.Public);
    w.Text(1, "Nonce", c.Nonce);
    w.Text(1, "Cipher", c.Cipher);
  }
  return w.Take();
}

Result<EncFile> DecodeEnc(std::string_view text) { return app::DecodeToml<EncFile>(text); }

Result<std::string> SealConf(const app::KestrumConfig& conf, std::string_view pass,
                             const Argon2Params& params) {
  return SealConfSSH(conf, pass, {}, params);
}

Result<std::string> SealConfSSH(const app::KestrumConfig& conf, std::string_view pass,
                                const std::vector<SshPlain>& keys, const Argon2Params& params) {
  if (Error err = CheckPassphrase(pass)) return Fail(err);
  Result<std::string> key_text = api::KeyText(conf);
  if (!key_text) return Fail(key_text.error());
  const Secret plain(Bytes(key_text->begin(), key_text->end()));
  // The text now lives on in plain, which wipes itself on every return below.
  OPENSSL_cleanse(key_text->data(), key_text->size());

  EncFile f;
  f.Public = api::DIDOf(conf.Services);
  f.Time = params.Time;
  f.Memory = params.Memory;
  f.Threads = params.Threads;
  Result<Bytes> salt = SecureRandom(16);
  if (!salt) return Fail(salt.error());
  Result<Bytes> nonce = SecureRandom(AesGcm::kNonceSize);
  if (!nonce) return Fail(nonce.error());
  // Takes the raw salt and reads only the costs from f, so f.Salt may still be empty at this
  // point.
  Result<AesGcm> cipher = PassKey(pass, *salt, f);
  if (!cipher) return Fail(cipher.error());
  // The DID is bound in as additional data: editing Public in the file later makes opening fail,
  // even with the right passphrase.
  Result<Bytes> sealed = cipher->Seal(*nonce, AsBytes(plain.text()), AsBytes(f.Public));
  if (!sealed) return Fail(sealed.error());
  f.Salt = brova::HexEncode(*salt);
  f.Nonce = brova::HexEncode(*nonce);
  f.Cipher = brova::HexEncode(*sealed);
  // The SSH keys reuse the cipher, so one Argon2id run covers them all. They must be in f before
  // it is encoded.
  for (const SshPlain& k : keys) {
    if (Error err = SshSeal(f, *cipher, k.priv, k.line)) return Fail(err);
  }
  return EncodeEnc(f);
}

// Gives the file's fields without a passphrase; the ciphers in it stay sealed.
Result<EncFile> ReadEnc(const std::string& dir) {
  Result<Bytes> data = app::ReadFile(KeyFile(dir, kEncFile));
  if (!data) return Fail(data.error());
  return DecodeEnc(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

Result<app::KestrumConfig> OpenConf(std::string_view data, std::string_view pass) {
  Result<EncFile> f = DecodeEnc(data);
  if (!f) return Fail(f.error());
  Result<Bytes> salt = brova::HexDecode(f->Salt);
  Result<Bytes> nonce = brova::HexDecode(f->Nonce);
  Result<Bytes> sealed = brova::HexDecode(f->Cipher);
  // If the salt and the nonce are both bad hex, the message has two lines and the wrapped error is
  // the salt's.
  if (!salt || !nonce || !sealed) {
    // One error that tells every field that did not decode.
    std::string text;
    Error first;
    for (const Result<Bytes>* r : {&salt, &nonce, &sealed}) {
      if (*r) continue;
      if (!first) first = r->error();
      if (!text.empty()) text += '\n';
      text += r->error().Message();
    }
    return Fail(Error::Wrap(std::move(text), first));
  }
  // Checked here because a failure inside Open would be reported as a wrong passphrase, and only
  // after a full Argon2id run.
  if (nonce->size() != AesGcm::kNonceSize) {
    return Fail(Error::New("enc_private.toml: the nonce is not 12 bytes"));
  }
  Result<AesGcm> cipher = PassKey(pass, *salt, *f);
  if (!cipher) return Fail(cipher.error());
  Result<Bytes> opened = cipher->Open(*nonce, *sealed, AsBytes(f->Public));
  // GCM cannot tell a wrong passphrase from changed data, so a damaged Cipher or Public gives this
  // error as well.
  if (!opened) return Fail(ErrWrongPass());
  const Secret plain(std::move(*opened));
  Result<app::KestrumConfig> conf = app::DecodeToml<app::KestrumConfig>(plain.text());
  if (!conf) return Fail(conf.error());
  // Either match is enough: the DID computed from the opened services, or the Public value the
  // configuration itself carries.
  if (f->Public != api::DIDOf(conf->Services) && f->Public != conf->Public) {
    return Fail(ErrNoMatch());
  }
  return conf;
}

Result<app::KestrumConfig> UnlockEnc(const std::string& dir, std::string_view pass) {
  Result<Bytes> data = app::ReadFile(KeyFile(dir, kEncFile));
  if (!data) return Fail(data.error());
  return OpenConf(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), pass);
}

bool KeyExists(const std::string& key_dir) {
  struct stat st;
  for (std::string_view name : {kPrivateFile, kEncFile}) {
    const std::string path = key_dir + "/" + std::string(name);
    // Tests presence only: a file that is there but unreadable or malformed still counts, and a
    // path that stat cannot examine does not.
    if (::stat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

bool TouchOn() {
  for (const char* name : {"ZORVANE_PHONE", "ZORVANE_TOUCH"}) {
    const char* v = std::getenv(name);
    // Either variable is enough, with any non-empty value: "0" turns it on too, while a variable
    // set to nothing counts as unset.
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

Result<std::unique_ptr<brova::Server>> ServerFromConf(const app::KestrumConfig& conf) {
  return api::NewServer(conf);
}

}  // namespace pellan
