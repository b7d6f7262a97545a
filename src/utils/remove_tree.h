// Removing a file or a folder with everything in it without ever following a symbolic link:
// a link is removed as a link, wherever it points, so a link planted where a state folder
// is expected cannot make the node delete what it points to.
//
// Thread safety: no state; callable from any task.
#pragma once

#include <string>

#include "brova/base/error.h"

namespace utils {

// Removes `path` (a file, a link, or a folder and all it holds). A missing path is no error.
brova::Error RemoveTreeNoFollow(const std::string& path);

}  // namespace utils
