// Running a short outside program (such as stty) the way the program starts every child: its
// environment is the process-wide table (utils/process_env.h), never the C library's, and
// the program is looked up along the table's PATH.
//
// Safe from any task: each call spawns and waits for its own child.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"

namespace utils {

// The path of a program: a name holding '/' as it is, else the first executable file of
// that name in the folders of the table's PATH; none when there is none.
std::optional<std::string> FindProgram(std::string_view name);

// The table's entries as a child's environment (pointers into `entries`, null-terminated).
std::vector<char*> EnvBlock(std::vector<std::string>& entries);

// Runs argv (program name first) with the process's standard input, its output and error
// output thrown away, and waits for it. Gives its exit status; an error when it cannot be
// found or started, or when it ends by a signal.
brova::Result<int> RunChild(const std::vector<std::string>& argv);

}  // namespace utils
