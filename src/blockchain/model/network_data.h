// The data of the network this program belongs to, compiled in: the founders' DIDs, the
// genesis node's address, the universe text, the built-in seed hosts and the scale of the
// node service's periods. network_data.cc is the one source compiled per network, into a
// library of its own: `vimo_network` carries the project's own network, `vimo_testnet_network`
// (compiled with VIMO_TEST_NETWORK) the test network, whose founders' private keys are test
// fixtures. Every other library is the same for both; each program links exactly one of the
// two, so no program can switch networks at run time.
//
// Thread safety: constant data, read from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace blockchain {

// True in the test network's programs.
bool IsTestNetwork();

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

// The seed list compiled into the program: comment lines and one seed host per line.
std::string_view BuiltInSeedsText();

// Where full servers fetch the regional address list: the registry's checksum file, the
// statistics file's addresses in the order they are tried (all HTTPS), and the trust anchors
// of those fetches: the system's store and any extra CA certificates (PEM text). Replaceable
// as a whole (a service's options), so that tests fetch from loopback.
struct RegionalSources {
  std::string md5;
  std::vector<std::string> lists;
  bool systemStore = true;
  std::string extraCAs;
};
const RegionalSources& RegionalListSources();

// What every period of the node service is divided by: 1, or 10 on the test network, whose
// rounds run ten times faster.
int64_t PeriodDivisor();

// The heights of one day of the network, wherever a rule counts days in heights (pay gaps,
// the pay delay, halvings): 1440, a height a minute; 24 on the test network, whose short day
// lets a paycheck fall due within a test run. Constant-initialised, so safe to read anywhere.
extern const uint32_t kDayHeights;

}  // namespace blockchain
