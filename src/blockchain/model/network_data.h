// The data of the network this program belongs to, compiled in: the founders' DIDs, the
// genesis node's address and the universe text. The default build carries the project's own
// network; a build with VIMO_TEST_NETWORK carries the test network, whose founders' private
// keys are test fixtures. No build can switch networks at run time.
#pragma once

#include <cstdint>
#include <string_view>

namespace blockchain {

#ifdef VIMO_TEST_NETWORK
inline constexpr bool kTestNetwork = true;
#else
inline constexpr bool kTestNetwork = false;
#endif

// The full servers' UDP port.
inline constexpr uint16_t kFullServerPort = 17939;

// 100 DIDs, each 256 lower-case hexadecimal characters and a newline; the first is the
// genesis node.
std::string_view FoundersText();

// The dial address of the genesis node's full server ("IPv4:17939").
std::string_view GenesisAddress();

// 87 bytes: "Vimo universe 2026-12-16 release 194: " and the network's 49-byte motto. Its
// digest is the genesis block's previous hash, so each network has its own genesis.
std::string_view UniverseText();

}  // namespace blockchain
