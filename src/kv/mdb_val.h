// Conversions between the store's byte views and LMDB's values (kv internal).
#pragma once

#include <lmdb.h>

#include <string_view>

#include "kv/slice.h"

namespace kv {

inline MDB_val ToVal(ByteView b) {
  return MDB_val{b.size(), const_cast<uint8_t*>(b.data())};
}
inline MDB_val ToVal(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// The view of a value found by LMDB. An empty value gets a non-null data(), keeping null for
// nested buckets (see IsNestedBucket).
inline ByteView FromVal(const MDB_val& v) {
  static const uint8_t kEmpty[1] = {0};
  if (v.mv_size == 0) return ByteView(kEmpty, 0);
  return ByteView(static_cast<const uint8_t*>(v.mv_data), v.mv_size);
}

}  // namespace kv
