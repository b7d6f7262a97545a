/*
 * Fills the doormat seed file from lists shipped with the program, first the one in the program
 * file, then the one in the Mac bundle.
 */
#include "service/peers/program_seeds.h"

#include "brova/base/atomic_file.h"
#include "brova/log/log.h"
#include "service/peers/seed_lists.h"
#include "utils/program_file.h"

namespace service {

// For /A.app/Contents/MacOS/a the two DirPath steps leave /A.app/Contents, to which the resource
// path is added.
std::string bundleSeedsPath(std::string_view exe) {
  return utils::DirPath(utils::DirPath(exe)) + "/Resources/bootstrappers.csv";
}

void seedsFromOwnProgram(bool full, const brova::Result<std::string>& exe) {
  if (!exe || exe->empty()) return;
  const utils::ProgBody b = utils::progBody(*exe);
  if (b.found && !b.seeds.empty()) {
    const brova::Result<size_t> n = MergeSeedsFile(doormatSeedsPath(full), b.seeds);
    // A merge that adds no host gives zero and stays out of the log.
    if (n && *n > 0) {
      brova::log::Lvlf5("_SEED_ %d bootstrappers from the list this program was handed with", *n);
    }
  }
  const std::optional<std::string> bundle = brova::ReadAll(bundleSeedsPath(*exe));
  if (bundle && utils::InMacApp(*exe)) {
    const brova::Result<size_t> n = MergeSeedsFile(doormatSeedsPath(full), *bundle);
    if (n && *n > 0) {
      brova::log::Lvlf5("_SEED_ %d bootstrappers from the list the Mac app was handed with", *n);
    }
  }
}

}  // namespace service
