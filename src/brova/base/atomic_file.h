// The one crash-safe file writer of the project, and its plain whole-file reader.
//
// A file written here holds, after a crash at any moment, either its old content or the new
// one, never a mix: the data goes to a fresh file in the same folder (so that the rename
// cannot cross file systems), is flushed, renamed over the target, and then the folder
// itself is flushed so that the rename survives a power loss.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace brova {

// Writes `data` to `path` atomically. The file gets exactly the permission bits `mode`
// (0600 for key files), whatever the process's umask.
Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                             uint32_t mode);
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// The whole file as far as it reads, or nothing when it does not open. Plain system calls: a
// file of /proc whose thread ends during the read gives what was read, never a throw.
std::optional<std::string> ReadAll(const std::string& path);

// The error of a failed file system call, in the form "op path: reason" (e.g.
// "mkdir /a/b: Permission denied"), for `errnum`.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace brova
