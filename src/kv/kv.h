// The key-value store layer: every persistent store of the chain is an LMDB file used
// through these types. kv is the only package that talks to LMDB itself.
#pragma once

#include "kv/bucket.h"
#include "kv/cursor.h"
#include "kv/db.h"
#include "kv/errors.h"
#include "kv/options.h"
#include "kv/range.h"
#include "kv/short_values.h"
#include "kv/slice.h"
#include "kv/tx.h"
