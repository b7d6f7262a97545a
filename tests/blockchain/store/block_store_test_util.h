// Shared by the chain storage tests: temporary homes, a log collector, block builders and
// real child processes (the test binary itself, run again with one test selected).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "../home_test_util.h"

namespace blockchain::storetest {

// A fresh home folder, set as ZORVANE_HOME for the test's life and removed afterwards.
class TempHome : public hometest::TempHome {
 public:
  TempHome() : hometest::TempHome({.prefix = "vimo-store", .restore_previous = true}) {}
};

// Collects every log line up to level 5, as the log prints it, while it lives.
class LogCapture : public hometest::LogLines {
 public:
  LogCapture() : hometest::LogLines(/*raw=*/false) {}
};

// A DID-shaped text: 256 lower-case hexadecimal characters, distinct for each n.
inline std::string DID(unsigned n) { return hometest::DidOf('a', n); }

// A block at height h by `author`, carrying one registration row per DID in `rows`. A
// passive block (active = false) has no payload.
inline Block MakeBlock(uint32_t h, const std::string& author,
                       const std::vector<std::string>& rows = {}, common::Hash prev = {},
                       bool active = true) {
  Block b = hometest::BlockAt(h, author, prev, active);
  if (active) {
    for (const std::string& did : rows) {
      Node n;
      n.ID = did;
      n.IsFull = true;
      n.Address = "127.0.0.1:17939";
      n.Connectors.emplace();
      n.RegHeight = h;
      n.Signature = Bytes(64, 0x33);
      b.Payload->Nodes.push_back(std::move(n));
      b.Payload->Attrs.push_back(Attr::REGISTRATION);
    }
  }
  return b;
}

inline Bytes Encoded(const Block& b) { return BlockToBytes(&b); }

// A chain of blocks from..to, each linked to the one before (the first to `prev`).
inline std::vector<Block> MakeChain(uint32_t from, uint32_t to, common::Hash prev = {}) {
  std::vector<Block> out;
  for (uint32_t h = from; h <= to; ++h) {
    out.push_back(MakeBlock(h, DID(h % 3), {DID(1000 + h)}, prev));
    prev = BlockHash(out.back());
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteRaw(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

using hometest::Exists;

inline unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace blockchain::storetest
