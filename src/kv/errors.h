// The store's published errors. Callers recognise them with brova::Is(err, kv::ErrX).
#pragma once

#include "brova/base/error.h"

namespace kv {

// A file lock not obtained within the time-out: another process holds the store.
inline const brova::Error ErrTimeout = brova::Error::New("timeout");
inline const brova::Error ErrDatabaseNotOpen = brova::Error::New("database not open");
inline const brova::Error ErrTxNotWritable = brova::Error::New("tx not writable");
inline const brova::Error ErrBucketExists = brova::Error::New("bucket already exists");
inline const brova::Error ErrBucketNotFound = brova::Error::New("bucket not found");
inline const brova::Error ErrBucketNameRequired = brova::Error::New("bucket name required");
inline const brova::Error ErrKeyRequired = brova::Error::New("key required");
inline const brova::Error ErrKeyTooLarge = brova::Error::New("key too large");
inline const brova::Error ErrValueTooLarge = brova::Error::New("value too large");
// An appended key at or below the bucket's last key.
inline const brova::Error ErrKeyOutOfOrder = brova::Error::New("key out of order");
// A key used as a value that is a nested bucket, or the other way round.
inline const brova::Error ErrIncompatibleValue = brova::Error::New("incompatible value");

}  // namespace kv
