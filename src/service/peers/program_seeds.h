// The seed list a program was handed with: the trailer of the running program file (and,
// in a macOS app bundle, the list in the bundle's resources) merged into the doormat file
// once at start, so that a new node knows where to start before it has any chain.
//
// Thread safety: file operations only; callable from any task.
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "utils/data_paths.h"

namespace service {

// Contents/Resources/bootstrappers.csv of the app bundle whose program is `exe`: the
// folder two levels above the program.
std::string bundleSeedsPath(std::string_view exe);

// Merges the program's trailer into doormatSeedsPath(full), then, inside an app bundle, the
// bundle's list; each merge that adds hosts is logged. Silent on any failure.
void seedsFromOwnProgram(bool full, const brova::Result<std::string>& exe = utils::selfExe());

}  // namespace service
