// How buckets map onto the named databases of one LMDB environment.
//
// LMDB names are C strings, while bucket names are any bytes; a nested bucket is a database
// named after its whole path. So each name is escaped (0x00, 0x01 and 0x02 become 0x01
// followed by the byte plus one) and the parts of a path are joined by 0x02. Ordinary text
// names stay readable in mdb_stat. The store's own databases start with 0x01 followed by a
// letter, which no escaped name can.
#pragma once

#include <string>
#include <string_view>

#include "kv/slice.h"

namespace kv::names {

inline constexpr char kSeparator = '\x02';
// The set of existing buckets, by path: the one truth about which buckets exist.
inline constexpr std::string_view kRegistry = "\x01" "buckets";
// The bucket sequence counters, by path, as 8 big-endian bytes.
inline constexpr std::string_view kSequences = "\x01" "sequences";

// The escaped form of one name.
std::string Escape(ByteView name);
// The path of the bucket `name` inside the bucket with path `parent` ("" for the top).
std::string Child(std::string_view parent, ByteView name);
// Whether `db_name` is one of the store's own databases.
bool IsReserved(std::string_view db_name);
// Whether `db_name` is a plain top-level name that needs no escaping (a database another
// tool made, that the store takes over as a bucket).
bool IsPlain(std::string_view db_name);

}  // namespace kv::names
