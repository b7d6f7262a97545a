// The genesis block and the package values derived from the built-in founders' list.
//
// Thread safety: the founders' list and the universe hash are built once, on first use, and
// never change; every function may be called from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace blockchain {

// The founders' DIDs in the order of the built-in text.
const std::vector<std::string>& Founders();

// True when the DID (either letter case) is one of the founders'.
bool IsFounder(std::string_view did);

// The genesis node: the first founder.
const std::string& Genesis_NodeID();

// Returned by fork choice when the local block wins a split.
const brova::Error& ErrOursMoreBeautiful();

// SHA-256 of the universe text: the genesis block's previous hash.
const common::Hash& UniverseHash();

// A new genesis block on every call; the caller owns every part of it.
std::shared_ptr<Block> GetGenesisBlock();

}  // namespace blockchain
