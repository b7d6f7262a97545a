// The `key` folder of a persona folder: its paths, its creation (mode 0700, for the owner
// only), a lock that keeps two key writers of one device apart, and the writer that puts a
// key file in place only where none is.
//
// Functions are safe from any task; a KeyFolderLock belongs to the task that took it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace pellan {

inline constexpr std::string_view kPrivateFile = "private.toml";
inline constexpr std::string_view kEncFile = "enc_private.toml";
inline constexpr std::string_view kPublicFile = "public.toml";
inline constexpr std::string_view kSSHFile = "ssh_keys.json";

inline constexpr uint32_t kKeyDirMode = 0700;
inline constexpr uint32_t kSecretMode = 0600;
inline constexpr uint32_t kPublicMode = 0644;

// The bytes of a file read whole, as text.
inline std::string_view AsText(const brova::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// dir/key, and a file in it (paths joined and cleaned).
std::string KeyDir(std::string_view dir);
std::string KeyFile(std::string_view dir, std::string_view name);

// Makes dir/key with mode 0700, and any missing parent with the same mode; an existing
// folder is left as it is.
brova::Error MakeKeyDir(const std::string& dir);

// Whether a path exists: only "no such file" counts as absent, so a file that cannot be
// examined is never taken for a free place.
bool PathExists(const std::string& path);

// Writes `data` to `path` crash-safely (a flushed temporary renamed into place, the folder
// flushed) with exactly the mode given, but fails with "... File exists" when `path` is
// already there: of two writers, one wins and the other's file never replaces it.
brova::Error WriteFileNoReplace(const std::string& path, std::string_view data, uint32_t mode);

// Writes `data` to the fixed temporary `tmp` (exactly `mode`, flushed) and moves it over
// `path`, then flushes the folder. A failed move leaves `tmp` in place.
brova::Error ReplaceThrough(const std::string& tmp, const std::string& path, std::string_view data,
                            uint32_t mode);

// An exclusive lock on a key folder, held until the object goes; two processes that make a
// key for one folder then run one after the other.
class KeyFolderLock {
 public:
  static brova::Result<KeyFolderLock> Take(const std::string& key_dir);
  KeyFolderLock(KeyFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  KeyFolderLock& operator=(KeyFolderLock&&) = delete;
  KeyFolderLock(const KeyFolderLock&) = delete;
  ~KeyFolderLock();

 private:
  explicit KeyFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pellan
