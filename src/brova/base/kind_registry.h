// Kind constructors by tag: what the envelope decoder makes when an interface field names
// the 8-byte kind tag of its value ("ed.point", "ed.scala", "bn256.g1", ...). The Ed25519
// kinds are there from the first use; other suites file theirs at start
// (RegisterBn256Kinds). A later registration of a tag replaces the earlier one.
//
// Package-level state: one table for the process, guarded by its own lock (kind_registry.cc).
// Safe for concurrent access from multiple threads without any external synchronization;
// a constructor runs outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "brova/base/kinds.h"

namespace brova {

// Makes a fresh value of one kind to decode into.
using KindConstructor = std::function<std::shared_ptr<BinaryMarshaler>()>;

void RegisterKindConstructor(std::string_view tag, KindConstructor factory);

// A fresh value of the kind filed under `tag`, or null for an unknown tag.
std::shared_ptr<BinaryMarshaler> NewKindValue(std::string_view tag);

}  // namespace brova
