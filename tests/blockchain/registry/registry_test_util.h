// Shared helpers of the registry's tests: a temporary home, a log collector, DIDs and rows, a
// stand-in connector for DB-less reads, and a shell runner for the outside tools.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/handle/chain_handle.h"
#include "blockchain/model/records.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/derived_indexes.h"
#include "blockchain/registry/registries.h"
#include "blockchain/registry/registry_leaf.h"
#include "testing/outside_tool.h"
#include "../home_test_util.h"

namespace regtest {

// Closes every store and in-memory index a test opened, as a new process would find them.
inline void ForgetStores() {
  blockchain::closeLeaves();
  blockchain::ixCloseAll();
  blockchain::addressDB().Clear();
}

// A fresh home for one test: ZORVANE_HOME points at it, and every store and in-memory index
// opened under it is closed and forgotten at the end.
class TempHome : public blockchain::hometest::TempHome {
 public:
  TempHome()
      : blockchain::hometest::TempHome({.prefix = "vimo-registry", .forget = ForgetStores}) {}
};

using blockchain::hometest::LogLines;

// A DID-shaped text: 256 lower-case hexadecimal characters, `head` first and `tail` last.
inline std::string DID(std::mt19937_64& rng, std::string_view head = "", std::string_view tail = "") {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string did(256, '0');
  for (char& c : did) c = kHex[rng() % 16];
  std::copy(head.begin(), head.end(), did.begin());
  std::copy(tail.begin(), tail.end(), did.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return did;
}

inline blockchain::Node Row(const std::string& did, uint32_t reg, bool full = false,
                            std::string address = "") {
  blockchain::Node row = blockchain::hometest::RowAt(did, reg, full, std::move(address));
  row.Hash[0] = static_cast<uint8_t>(reg);
  row.Signature = brova::Bytes{1, 2, 3};
  return row;
}

// Stands in for the connector of `bc`: the node is DB-less while it lives, and every named
// call is recorded and answered by `answer`.
class FakeConnector {
 public:
  using Answer = std::function<brova::Result<std::string>(std::string_view fn, std::string_view in)>;
  FakeConnector(blockchain::chaintest::TestChain& bc, Answer answer) : bc_(bc) {
    blockchain::NoDB.store(true);
    bc_.connector.call = [this, answer](std::string_view fn, std::string_view in) {
      {
        std::lock_guard lock(mu_);
        calls_.emplace_back(fn, in);
      }
      return answer(fn, in);
    };
  }
  ~FakeConnector() {
    bc_.connector.call = nullptr;
    blockchain::NoDB.store(false);
  }
  FakeConnector(const FakeConnector&) = delete;
  FakeConnector& operator=(const FakeConnector&) = delete;

  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  blockchain::chaintest::TestChain& bc_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;  // guarded by mu_
};

// The standard output of a shell pipeline whose last command must succeed.
inline std::string Sh(const std::string& command) {
  const testutil::ToolRun run = testutil::RunShell(command);
  EXPECT_TRUE(run.ok()) << run;
  return run.out;
}

// The "Last transaction ID" line of an LMDB file's mdb_stat; "" (and a failure) when mdb_stat
// is missing or fails.
inline std::string LastTxnID(const testutil::Tool& mdb_stat, const std::string& file) {
  const std::string out = mdb_stat.Output("-n -e " + testutil::ShellQuote(file));
  const size_t at = out.find("Last transaction ID");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The pairs of one database of an LMDB file as mdb_dump shows them (keys and values as bytes);
// none when the file has no such database. A missing mdb_dump is a failure naming it.
inline std::vector<std::pair<std::string, std::string>> MdbDump(const std::string& file,
                                                                 std::string_view database) {
  const testutil::Tool mdb_dump = testutil::FindTool("mdb_dump");
  if (!mdb_dump.found()) {
    ADD_FAILURE() << mdb_dump.missing();
    return {};
  }
  const testutil::ToolRun run =
      mdb_dump.Run("-n -s " + testutil::ShellQuote(database) + " " + testutil::ShellQuote(file));
  if (!run.ok()) {
    EXPECT_NE(run.err.find("MDB_NOTFOUND"), std::string::npos) << run;
    return {};
  }
  const std::string& text = run.out;
  std::vector<std::string> fields;
  bool data = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "HEADER=END") {
      data = true;
    } else if (line == "DATA=END") {
      data = false;
    } else if (data && !line.empty() && line[0] == ' ') {
      std::string bytes;
      for (size_t i = 1; i + 1 < line.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      }
      fields.push_back(std::move(bytes));
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) pairs.emplace_back(fields[i], fields[i + 1]);
  return pairs;
}

// A random DID whose leaf (or only whose folder) is the one of `did`, found by trying.
inline std::string DIDInLeafOf(std::mt19937_64& rng, const std::string& did, bool same_file) {
  const blockchain::LeafIndex want = blockchain::pkIndex(did);
  for (;;) {
    std::string other = DID(rng);
    const blockchain::LeafIndex at = blockchain::pkIndex(other);
    if (at.d == want.d && (at.f == want.f) == same_file && other != did) return other;
  }
}

}  // namespace regtest
