#include "service/base/state_files.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "utils/remove_tree.h"

namespace service {

std::string dupFile() { return nodeDataDir() + "/dup.txt"; }
std::string updateFile() { return nodeDataDir() + "/UPDATE.txt"; }
std::string mailDir() { return nodeDataDir() + "/mail"; }

void removeMailDir() {
  if (brova::Error err = utils::RemoveTreeNoFollow(mailDir())) {
    brova::log::Lvlf2("removing the mail folder: %v", err);
  }
}

void removeStartNotes() {
  for (const std::string& note : {dupFile(), updateFile()}) {
    // unlink never follows a link: a link named like the note goes, its target stays.
    if (::unlink(note.c_str()) != 0 && errno != ENOENT) {
      brova::log::Lvlf2("removing %s: %s", note, ::strerror(errno));
    }
  }
}

}  // namespace service
