// The identity suite of the package root: the Ed25519 suite that key identities, group files
// and client connections use.
//
// Looked up once by name, the first time it is asked for (program start asks at once), and
// never changed afterwards: safe from any task.
#pragma once

#include <memory>

#include "brova/base/suite.h"

namespace api {

// The Ed25519 suite. Without one registered under "Ed25519" the process stops with the panic
// "Suite Ed25519 not found.".
const std::shared_ptr<const brova::Suite>& Suite();

}  // namespace api
