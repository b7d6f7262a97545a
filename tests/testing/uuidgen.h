// util-linux's uuidgen as the outside check of name-based UUIDs.
#pragma once

#include <string>

#include "testing/outside_tool.h"
#include "testing/run_command.h"

namespace testutil {

inline Tool FindUuidgen() { return FindTool("uuidgen"); }

// uuidgen's UUID of `name` in the URL namespace: `flag` "--sha1" for version 5, "--md5" for
// version 3.
inline std::string UuidgenURL(const Tool& uuidgen, const std::string& name,
                              const std::string& flag = "--sha1") {
  return TrimNewlines(uuidgen.Output(flag + " --namespace @url --name " + ShellQuote(name)));
}

}  // namespace testutil
