#include "kv/registries.h"

#include "kv/db.h"
#include "kv/no_destructor.h"

namespace kv {

OpenFiles& openFiles() {
  static NoDestructor<OpenFiles> files;
  return *files;
}

ShortCounts& shortCounts() {
  static NoDestructor<ShortCounts> counts;
  return *counts;
}

}  // namespace kv
