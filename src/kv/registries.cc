/*
 * Builds each registry on its first call; concurrent first calls wait for that one construction.
 */
#include "kv/registries.h"

#include "common/no_destructor.h"
#include "kv/db.h"

namespace kv {

OpenFiles& openFiles() {
  static common::NoDestructor<OpenFiles> files;
  return *files;
}

ShortCounts& shortCounts() {
  static common::NoDestructor<ShortCounts> counts;
  return *counts;
}

}  // namespace kv
