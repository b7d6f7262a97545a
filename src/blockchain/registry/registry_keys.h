// The byte layout of a registry leaf: bucket names and the keys of each bucket.
//
// Keys sort as plain bytes, so the versions and name events of one DID lie together by
// ascending height, and "tag" and "full" list DIDs by registration height, then DID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/slice.h"

namespace blockchain {

// The height that reads the latest version.
inline constexpr uint32_t kLatestHeight = 0xFFFFFFFF;

namespace leafb {
inline constexpr std::string_view kRowV = "rowv";      // DID 0x00 BE32(h) -> BE32(reg) JSON
inline constexpr std::string_view kNameV = "namev";    // DID 0x00 BE32(h) name -> "+" or "-"
inline constexpr std::string_view kTag = "tag";        // BE32(reg) DID -> ""
inline constexpr std::string_view kFull = "full";      // BE32(reg) DID -> "", first version full
inline constexpr std::string_view kMeta = "meta";      // "tag" -> BE32(height at first open)
inline constexpr std::string_view kLastCB = "lastcb";  // DID -> BE32(latest clock block)
inline constexpr std::string_view kWalletH = "walleth";  // DID 0x00 ... -> wallet history
}  // namespace leafb

// Appends v as 4 big-endian bytes.
void AppendBE32(std::string& out, uint32_t v);
std::string BE32(uint32_t v);
// The first 4 bytes as a big-endian number; the caller checks the length.
uint32_t ReadBE32(const uint8_t* p);

// A stored key or value seen as text, for comparisons and copies.
inline std::string_view AsText(kv::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// DID 0x00: the prefix of every "rowv", "namev" and "walleth" key of the DID.
std::string DIDPrefix(std::string_view did);
// DID 0x00 BE32(h).
std::string VersionKey(std::string_view did, uint32_t h);
// DID 0x00 BE32(h) name.
std::string NameEventKey(std::string_view did, uint32_t h, std::string_view name);
// BE32(reg) DID.
std::string TagKey(uint32_t reg, std::string_view did);

// The height of a "rowv" or "namev" key of the DID: its 4 bytes after DID 0x00, when the key
// starts with that prefix and has at least those 4 bytes.
std::optional<uint32_t> KeyHeight(std::string_view key, std::string_view prefix);

}  // namespace blockchain
