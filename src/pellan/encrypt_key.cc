/*
 * Turns a plain key folder into a sealed one, in an order that keeps a usable key on disk at every
 * step. EncryptIn takes the passphrase twice and reports in words, while EncryptWith does the
 * work: check the plain key, seal it in memory, open that text again and compare, write it, and
 * only then wipe the plain files. Secret bytes pass through local buffers that are zeroed once the
 * comparison is done.
 */
#include "pellan/encrypt_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "pellan/key_check.h"
#include "pellan/key_folder.h"
#include "pellan/key_tidy.h"
#include "pellan/plain_key.h"
#include "pellan/ssh_creds.h"
#include "utils/data_paths.h"

namespace pellan {
namespace {

namespace bapp = brova::app;
using brova::Error;
using brova::PathError;
using brova::Result;

// True only when stat succeeds, so a dangling link or an unreadable folder counts as absent, just
// like a missing file.
bool StatOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The sealed text opens to the DID and gives back exactly the SSH keys sealed into it.
bool OpensSame(std::string_view sealed, std::string_view pass, std::string_view did,
               const std::vector<SshPlain>& keys) {
  Result<bapp::KestrumConfig> opened = OpenConf(sealed, pass);
  if (!opened || !SameDID(*opened, did)) return false;
  Result<EncFile> f = DecodeEnc(sealed);
  if (!f) return false;
  Result<std::vector<SshPlain>> back = SshOpenAll(*f, pass);
  if (!back) return false;
  // The size test comes first and guards the loop: with unequal counts no index is used, so back
  // is never read past its end. Order counts too, since keys are compared by position.
  bool same = back->size() == keys.size();
  for (size_t i = 0; same && i < keys.size(); ++i) {
    same = (*back)[i].line == keys[i].line && (*back)[i].priv == keys[i].priv;
  }
  WipeKeys(*back);
  return same;
}

}  // namespace

Error WipeFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Opened without O_TRUNC, because truncating would free the old blocks and the zeros could land
  // on others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  static constexpr std::array<char, 4096> kZeros{};
  Error write_err;
  off_t done = 0;
  while (done < st.st_size) {
    // The last chunk is cut to what remains: a 10000-byte file takes writes of 4096, 4096 and 1808
    // bytes. A short write advances done by just what was written, and an interrupted one is
    // retried at the same offset.
    const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - done, kZeros.size()));
    const ssize_t w = ::pwrite(fd, kZeros.data(), n, done);
    if (w < 0) {
      if (errno == EINTR) continue;
      write_err = PathError("write", path, errno);
      break;
    }
    done += w;
  }
  Error sync_err;
  // The flush must precede the unlink, or the zeros might never leave the page cache once the file
  // is gone.
  if (::fsync(fd) != 0) sync_err = PathError("sync", path, errno);
  ::close(fd);
  if (write_err) return write_err;
  if (sync_err) return sync_err;
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Error EncryptWith(const std::string& dir, std::string_view pass, const Argon2Params& params) {
  const std::string enc_path = KeyFile(dir, kEncFile);
  // Tested before the costly key derivation; the no-replace write further down covers a file that
  // appears in between.
  if (StatOK(enc_path)) {
    return Error::New("enc_private.toml is already here; move one of the two away first");
  }
  if (Error err = PlainMatch(dir)) return err;
  const std::string plain_path = KeyFile(dir, kPrivateFile);
  Result<bapp::KestrumConfig> conf = bapp::LoadKestrum(plain_path);
  if (!conf) return conf.error();
  Result<std::string> did = ComputedDID(*conf);
  if (!did) return did.error();

  // The plain SSH keys go into the sealed file too, so that none stays in the clear.
  std::vector<SshPlain> keys;
  for (PlainSSHKey& k : PlainSSHRead(dir)) {
    keys.push_back(SshPlain{brova::Bytes(k.Priv.begin(), k.Priv.end()), std::move(k.Line)});
    // The bytes were copied, not moved, so the source string still holds the private key and is
    // zeroed here.
    std::fill(k.Priv.begin(), k.Priv.end(), '\0');
  }
  Result<std::string> sealed = SealConfSSH(*conf, pass, keys, params);
  if (!sealed) {
    WipeKeys(keys);
    return sealed.error();
  }
  const bool same = OpensSame(*sealed, pass, *did, keys);
  WipeKeys(keys);
  if (!same) return Error::New("the sealed copy did not open to the same DID");
  if (Error err = WriteFileNoReplace(enc_path, *sealed, kSecretMode)) return err;

  // From here the sealed file stays even if wiping fails. Running the command again then stops at
  // the first check, so the remaining plain file has to be removed by hand.
  if (Error err = WipeFile(plain_path)) {
    return brova::Errorf("encrypted, but the plain key is still here: %w", err);
  }
  const std::string ssh_path = KeyFile(dir, kSSHFile);
  // Having no SSH key file is normal, and WipeFile would report its absence as a stat error.
  if (PathExists(ssh_path)) {
    if (Error err = WipeFile(ssh_path)) {
      return brova::Errorf("encrypted, but the plain key is still here: %w", err);
    }
  }
  TidyKey(dir, *conf, pass, params);
  return {};
}

void EncryptIn(const std::string& home, const PassReader& read_pass, std::ostream& out,
               const Argon2Params& params) {
  const std::string plain_path = KeyFile(home, kPrivateFile);
  if (!StatOK(plain_path)) {
    out << "No plain key here: " << plain_path << "\n";
    return;
  }
  std::optional<std::string> pass =
      read_pass(brova::Sprintf("New passphrase (at least %d characters): ", kMinPassphrase));
  if (!pass) {
    out << "Not encrypted: run it in a terminal\n";
    return;
  }
  std::optional<std::string> again = read_pass("Type it again: ");
  // A second prompt that gives nothing counts as empty text, so it ends as a mismatch with any
  // non-empty first entry.
  if (again.value_or("") != *pass) {
    out << "Not encrypted: the two passphrases differ\n";
    return;
  }
  if (Error err = EncryptWith(home, *pass, params)) {
    out << "Not encrypted: " << err.Message() << "\n";
    return;
  }
  out << brova::Sprintf(
      "Encrypted: %s holds your key, ciphertext only; the plain key is wiped.\n",
      KeyFile(home, kEncFile));
  out << "From now on Vimo asks for this passphrase at each start. If you forget it, the key is "
         "lost.\n";
}

Error EncryptKey(const app::CliContext&) {
  EncryptIn(utils::RequireHome(utils::GetPWD()), ReadPass, std::cout);
  std::cout.flush();
  return {};
}

}  // namespace pellan
