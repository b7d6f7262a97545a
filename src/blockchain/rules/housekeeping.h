// Small chores of the chain handle: setting aside the stores of a chain from another universe
// when the node starts, and the list of notification subscribers.
//
// Thread safety: otherUniverseAside runs in the start-up load, before other tasks use the
// stores. Subscribe may be called from any task; it takes the handle's notificationsLock.
#pragma once

#include <string>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/handle/pools.h"

namespace blockchain {

// The store and state files a chain of another universe leaves behind: the chain's data
// folder in the home, and the node service's state files in its data directory.
inline constexpr std::string_view kChainDataFolder = "data";
inline constexpr std::string_view kStateFiles[] = {"local.db", "latest.txt", "evidence.txt"};

// Where the node service keeps its state files: ZORVANE_DATA_PATH when set and not empty,
// else the program file's folder, else the working directory.
std::string stateFilesDir();

// Moves the stores of the chain on disk into home/.pre-universe-YYYYMMDDhhmm (UTC, made with
// mode 0700) and returns that folder. A store that cannot be moved stays where it was; the
// set-aside itself never fails.
std::string otherUniverseAside();

// Adds a subscriber under the handle's notificationsLock.
void Subscribe(BlockChain& bc, NotificationCallback callback);

}  // namespace blockchain
