/*
 * Derives protocol IDs from names and keeps the constructors in a map keyed by name. No ID is
 * stored, so a lookup by ID hashes the registered names again until one matches. Each
 * ProtocolStorage method takes mu_ itself, and std::mutex is not recursive, so none may call
 * another while holding it.
 */
#include "brova/overlay/protocol_store.h"

#include <algorithm>

#include "brova/base/format.h"
#include "brova/base/uuid.h"
#include "brova/log/log.h"
#include "brova/network/encoding.h"

namespace brova {

std::string ProtocolID::String() const { return UUID(*this).String(); }

bool ProtocolID::IsNil() const {
  return std::all_of(begin(), end(), [](uint8_t b) { return b == 0; });
}

ProtocolID ProtocolIDOf(std::string_view name) {
  std::string text(network::kNamespaceBase);
  text += "protocolname/";
  text += name;
  ProtocolID id;
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV3(kNamespaceURL, text).bytes();
  return id;
}

Result<ProtocolID> ProtocolStorage::Register(std::string_view name, NewProtocolFunc constructor) {
  std::lock_guard hold(mu_);
  const ProtocolID id = ProtocolIDOf(name);
  // emplace alone would keep the old constructor without a word; this test turns a taken name into
  // an error.
  if (constructors_.find(name) != constructors_.end()) {
    return Fail(Errorf("Protocol -%s- already exists - not overwriting", name));
  }
  constructors_.emplace(std::string(name), std::move(constructor));
  log::Lvl4("Registered", name, "to", id.String());
  return id;
}

std::string ProtocolStorage::ProtocolIDToName(const ProtocolID& id) const {
  std::lock_guard hold(mu_);
  for (const auto& [name, constructor] : constructors_) {
    if (ProtocolIDOf(name) == id) return name;
  }
  return "";
}

bool ProtocolStorage::ProtocolExists(const ProtocolID& id) const {
  // Resolved before the lock below, because ProtocolIDToName locks the same mutex.
  const std::string name = ProtocolIDToName(id);
  std::lock_guard hold(mu_);
  return constructors_.find(name) != constructors_.end();
}

NewProtocolFunc ProtocolStorage::Constructor(std::string_view name) const {
  std::lock_guard hold(mu_);
  auto it = constructors_.find(name);
  // Returns a copy, so the caller can run it after mu_ is released.
  return it == constructors_.end() ? NewProtocolFunc{} : it->second;
}

std::vector<std::pair<std::string, NewProtocolFunc>> ProtocolStorage::Entries() const {
  std::lock_guard hold(mu_);
  return {constructors_.begin(), constructors_.end()};
}

ProtocolStorage& GlobalProtocols() {
  static ProtocolStorage store;  // its own lock guards it
  return store;
}

}  // namespace brova
