// The two key errors that callers compare by identity (brova::Is), wherever they were
// wrapped: a private key that does not compute the DID it lists, and a passphrase that opens
// nothing. Each is made once, on first use, and never changes: safe from any task.
#pragma once

#include "brova/base/error.h"

namespace pellan {

// "this private key does not generate the listed public key"
const brova::Error& ErrNoMatch();
// "wrong passphrase"
const brova::Error& ErrWrongPass();

}  // namespace pellan
