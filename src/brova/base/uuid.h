// RFC 4122 UUIDs: name-based (v3 with MD5, v5 with SHA-1) and random (v4), and their
// canonical text form (8-4-4-4-12 lower-case hex digits).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace brova {

class UUID {
 public:
  static constexpr size_t kSize = 16;

  constexpr UUID() = default;  // the nil UUID
  explicit constexpr UUID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // The name-based UUID of `name` in namespace `ns`.
  static UUID NewV3(const UUID& ns, std::string_view name);
  static UUID NewV5(const UUID& ns, std::string_view name);
  // A random UUID from the secure generator.
  static UUID NewV4();
  // Reads the canonical text form (either case).
  static Result<UUID> Parse(std::string_view text);

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const;
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// The URL namespace of RFC 4122, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUID kNamespaceURL{std::array<uint8_t, UUID::kSize>{
    0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace brova
