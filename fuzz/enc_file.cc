// The reader of enc_private.toml: DecodeEnc, and opening with a passphrase (OpenConf, the
// SSH keys' SshOpenAll) on whatever the file holds.
//
// A record that reads writes to a text that reads as an equal record and writes the same
// text again: the key store rewrites the file after every SSH change. Opening never runs
// more than the Argon2id bounds allow; inputs asking for more than a little memory are only
// checked for being refused or not derived, so that a run stays quick.
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/record.h"
#include "harness.h"
#include "pellan/enc_key_file.h"
#include "pellan/ssh_creds.h"

namespace {

using vimo_fuzz::Wrong;

constexpr std::string_view kPass = "fuzzing passphrase";

bool Cheap(const pellan::EncFile& f) {
  const bool in_range = f.Time >= 1 && f.Time <= pellan::kMaxTime && f.Threads >= 1 &&
                        f.Threads <= pellan::kMaxThreads && f.Memory >= 8 * f.Threads &&
                        f.Memory <= pellan::kMaxMemory;
  return !in_range || (uint64_t{f.Memory} * f.Time <= 256);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  pellan::EncFile f;
  f.Public = "abcdef";
  f.Time = 1;
  f.Memory = 8;
  f.Threads = 1;
  f.Salt = std::string(32, '0');
  f.Nonce = std::string(24, '1');
  f.Cipher = std::string(64, 'a');
  w.Write("plain_fields", pellan::EncodeEnc(f).value());
  f.SSHPublic = "ssh-ed25519 AAAA old";
  f.SSHNonce = f.Nonce;
  f.SSHCipher = "00";
  f.SSH = {pellan::SshCred{"ssh-ed25519 BBBB", f.Nonce, std::string(40, 'b')}};
  w.Write("with_ssh", pellan::EncodeEnc(f).value());
  w.Write("inline", "public = \"x\"\ntime = 2\nmemory = 16\nthreads = 2\nssh = [{Public = \"p\", Nonce = \"\"}]\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  brova::Result<pellan::EncFile> f = pellan::DecodeEnc(text);
  if (!f) return 0;
  brova::Result<std::string> written = pellan::EncodeEnc(*f);
  if (written) {
    brova::Result<pellan::EncFile> back = pellan::DecodeEnc(*written);
    if (!back) Wrong("a written key file does not read", back.error().Message() + "\n" + *written);
    if (!brova::Equal(*f, *back)) Wrong("a key file changed on the way through", *written);
    if (pellan::EncodeEnc(*back).value() != *written) Wrong("writing a key file is not stable", *written);
  }
  if (Cheap(*f)) {
    static_cast<void>(pellan::OpenConf(text, kPass));
    static_cast<void>(pellan::SshOpenAll(*f, kPass));
  }
  return 0;
}
