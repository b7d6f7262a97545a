// Plain whole-file reads and writes for the configuration files, with errors in the form
// "open <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova::app {

Result<Bytes> ReadFile(const std::string& path);

// Creates or truncates `path` with permission `mode` (less the process's umask) and writes
// `data`. Not crash-safe: for public files only. The two failure texts are the caller's.
Error WriteFilePlain(const std::string& path, std::string_view data, unsigned mode,
                     std::string_view create_failure, std::string_view write_failure);

}  // namespace brova::app
