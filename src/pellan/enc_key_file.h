// The sealed key file, enc_private.toml: the node's key text under AES-256-GCM with a key
// that Argon2id derives from the passphrase and the file's salt, the DID in clear as the
// additional data, and the SSH keys sealed beside it under the same key. This holds the
// file's record, its exact layout, sealing and opening, and the small tests around it.
//
// Every function is safe from any task: none keeps state. Sealing and opening derive the key
// on the caller's task (Argon2id at 64 MiB) and write no file; callers write what they give.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brova/app/config.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "brova/overlay/server.h"
#include "pellan/aes_gcm.h"

namespace pellan {

// One sealed SSH key: its public line (the sealing's additional data), nonce and sealed
// private key text, both in lower-case hexadecimal.
struct SshCred {
  std::string Public;
  std::string Nonce;
  std::string Cipher;

  BROVA_RECORD(SshCred, "pellan.SshCred", BROVA_FIELD(Public), BROVA_FIELD(Nonce),
               BROVA_FIELD(Cipher));
};

// An opened SSH key: the private key text and its public line.
struct SshPlain {
  brova::Bytes priv;
  std::string line;
};

struct EncFile {
  std::string Public;  // the DID as stored; the additional data of Cipher
  uint32_t Time = 0;
  uint32_t Memory = 0;  // KiB
  uint32_t Threads = 0;
  std::string Salt;
  std::string Nonce;
  std::string Cipher;
  // One SSH key in the older form; read, never written by this system.
  std::string SSHPublic;
  std::string SSHNonce;
  std::string SSHCipher;
  std::vector<SshCred> SSH;

  BROVA_RECORD(EncFile, "pellan.EncFile", BROVA_FIELD(Public), BROVA_FIELD(Time),
               BROVA_FIELD(Memory), BROVA_FIELD(Threads), BROVA_FIELD(Salt), BROVA_FIELD(Nonce),
               BROVA_FIELD(Cipher), BROVA_FIELD(SSHPublic), BROVA_FIELD(SSHNonce),
               BROVA_FIELD(SSHCipher), BROVA_FIELD(SSH));
};

// The Argon2id cost of a new sealing. Files are opened with their own parameters, within
// the bounds below.
struct Argon2Params {
  uint32_t Time;
  uint32_t Memory;  // KiB
  uint32_t Threads;
};
inline constexpr Argon2Params kSealParams{3, 65536, 4};

// What a file may ask for: a restored or imported file must not make an opening run for
// hours or take all memory while the key store's lock is held.
inline constexpr uint32_t kMaxTime = 10;
inline constexpr uint32_t kMaxThreads = 16;
inline constexpr uint32_t kMaxMemory = 1048576;  // KiB, 1 GiB

inline constexpr size_t kMinPassphrase = 12;  // bytes of UTF-8

// "passphrase: at least 12 characters" for a passphrase of fewer than 12 bytes.
brova::Error CheckPassphrase(std::string_view pass);

// The file text of a configuration sealed under a passphrase, with no SSH keys, or with the
// given ones sealed in list order. Fresh salt and nonces every time.
brova::Result<std::string> SealConf(const brova::app::KestrumConfig& conf, std::string_view pass,
                                    const Argon2Params& params = kSealParams);
brova::Result<std::string> SealConfSSH(const brova::app::KestrumConfig& conf,
                                       std::string_view pass, const std::vector<SshPlain>& keys,
                                       const Argon2Params& params = kSealParams);

// The two comment lines and the record in its fixed layout.
brova::Result<std::string> EncodeEnc(const EncFile& f);
// The record of a file text, not opened (any valid TOML; keys in either case).
brova::Result<EncFile> DecodeEnc(std::string_view text);

// The AES key of a passphrase, salt and the file's Argon2id parameters, which are refused
// outside the bounds before any derivation.
brova::Result<AesGcm> PassKey(std::string_view pass, brova::ByteView salt, const EncFile& f);
// The number of Argon2id derivations this process has run: each costs the file's memory and
// passes, so the key operations' cost is counted in them.
uint64_t Argon2idRuns();
// The cipher of a file and a passphrase (the salt from f.Salt). A wrong passphrase only shows
// when the cipher opens nothing.
brova::Result<AesGcm> EncGCM(const EncFile& f, std::string_view pass);

// dir/key/enc_private.toml, read and decoded, not opened.
brova::Result<EncFile> ReadEnc(const std::string& dir);
// The configuration sealed in a file text: ErrWrongPass() when it does not open (also for a
// changed `Public`), ErrNoMatch() when it lists another DID than `Public`.
brova::Result<brova::app::KestrumConfig> OpenConf(std::string_view data, std::string_view pass);
// OpenConf of dir/key/enc_private.toml.
brova::Result<brova::app::KestrumConfig> UnlockEnc(const std::string& dir, std::string_view pass);

// Whether the `key` folder holds private.toml or enc_private.toml.
bool KeyExists(const std::string& key_dir);
// ZORVANE_PHONE or ZORVANE_TOUCH is set and not empty: the local web UI is on.
bool TouchOn();
// The framework server of an opened configuration (api::NewServer).
brova::Result<std::unique_ptr<brova::Server>> ServerFromConf(const brova::app::KestrumConfig& conf);

}  // namespace pellan
