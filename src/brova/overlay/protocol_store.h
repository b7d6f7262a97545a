// Protocol constructors by name. Each server keeps a store of its own, filled at
// construction from the process's global store; a protocol run that no service builds is
// built from here.
//
// A protocol's ID is the version-3 UUID (RFC 4122 URL namespace) of the framework's
// namespace base, "protocolname/" and its name, so every node agrees on it.
//
// Safe for concurrent access from multiple threads without any external synchronization: mu_
// guards the constructors, which are called outside it. GlobalProtocols() is package-level
// state (registries.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"

namespace brova {

class TreeNodeInstance;
class ProtocolInstance;

struct ProtocolID : std::array<uint8_t, 16> {
  std::string String() const;
  bool Equal(const ProtocolID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const ProtocolID& a, const ProtocolID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

ProtocolID ProtocolIDOf(std::string_view name);

// Builds a protocol instance for a tree-node instance.
using NewProtocolFunc =
    std::function<Result<std::shared_ptr<ProtocolInstance>>(std::shared_ptr<TreeNodeInstance>)>;

class ProtocolStorage {
 public:
  // "Protocol -%s- already exists - not overwriting" (and the nil ID) for a taken name,
  // whose constructor stays.
  Result<ProtocolID> Register(std::string_view name, NewProtocolFunc constructor);
  // The first registered name whose ID is `id`; "" when none is.
  std::string ProtocolIDToName(const ProtocolID& id) const;
  bool ProtocolExists(const ProtocolID& id) const;
  // The constructor of that name; empty when none is registered.
  NewProtocolFunc Constructor(std::string_view name) const;
  // Every entry, by name.
  std::vector<std::pair<std::string, NewProtocolFunc>> Entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, NewProtocolFunc, std::less<>> constructors_;  // guarded by mu_
};

// The process's global store, copied into every new server.
ProtocolStorage& GlobalProtocols();

}  // namespace brova
