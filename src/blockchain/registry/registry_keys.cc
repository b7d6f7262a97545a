/*
 * Builds and reads the byte keys of the leaf buckets. Heights are written big-endian, so byte
 * order in a bucket equals numeric order and a cursor walks one DID's versions by rising height.
 */
#include "blockchain/registry/registry_keys.h"

namespace blockchain {

void AppendBE32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string BE32(uint32_t v) {
  std::string out;
  AppendBE32(out, v);
  return out;
}

uint32_t ReadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::string DIDPrefix(std::string_view did) {
  std::string out;
  out.reserve(did.size() + 1);
  out.append(did);
  out.push_back('\0');
  return out;
}

// The zero byte keeps "ab" apart from "ab01"; "ab" at height 258 gives 'a' 'b' 00 00 00 01 02.
std::string VersionKey(std::string_view did, uint32_t h) {
  std::string out;
  out.reserve(did.size() + 5);
  out.append(did);
  out.push_back('\0');
  AppendBE32(out, h);
  return out;
}

std::string NameEventKey(std::string_view did, uint32_t h, std::string_view name) {
  std::string out = VersionKey(did, h);
  out.append(name);
  return out;
}

// Needs no separator, since the height in front always takes four bytes.
std::string TagKey(uint32_t reg, std::string_view did) {
  std::string out;
  out.reserve(did.size() + 4);
  AppendBE32(out, reg);
  out.append(did);
  return out;
}

// Bytes after the height are allowed, so name event keys parse too; a key too short or with
// another prefix gives nullopt.
std::optional<uint32_t> KeyHeight(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size() + 4 || !key.starts_with(prefix)) return std::nullopt;
  return ReadBE32(reinterpret_cast<const uint8_t*>(key.data()) + prefix.size());
}

}  // namespace blockchain
