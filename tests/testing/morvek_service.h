// The node service's name registered with the pairing suite, as the program set-up does, so
// that GenerateServiceKeyPairs makes a DID and group files keep its key. The program set-up
// files the real service; these tests never build it.
#pragma once

#include "pellan/program_setup.h"

namespace testutil {

inline void RegisterMorvekService() { pellan::SetUpProgram(); }

}  // namespace testutil
