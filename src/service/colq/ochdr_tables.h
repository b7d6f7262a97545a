// OchdrTables: a client node's header tables, one CSV file per connector of its column with
// the block headers that connector signed for it over one paycheck period, and the index
// "ochdrs.csv" naming each connector's table. Plain files in the node's data directory, so
// the owner and tools can read them.
//
// Thread safety: every member may be called from any task at once; one lock (ochdrTbl)
// makes each read-modify-write of the index and a table one at a time. The free functions
// hold no state.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "common/hash.h"

namespace service {

class ColqLayer;

// One record of a connector's table.
struct ochdrRow {
  uint32_t Height = 0;
  common::Hash Hash{};
  uint32_t Type = 0;
  int64_t Timestamp = 0;
  common::Hash PrevHash{};
  std::string NodeID;
  std::string CommitterID;
  common::Hash PKRoot{};
  common::Hash FoundersRoot{};
  common::Hash TXRoot{};
  common::Hash NameRoot{};

  // The 11 texts of the record, in column order.
  std::vector<std::string> fields() const;
  bool operator==(const ochdrRow&) const = default;
};

// One record of the index.
struct ochdrIndexRow {
  std::string OC;
  std::string File;
};

class OchdrTables {
 public:
  // dir: the node's data directory (nodeDataDir() in the program).
  OchdrTables(ColqLayer& s, std::string dir);

  // Records one header that connector oc signed; clientTip is the client's header tip.
  void noteOCHdrTable(const std::string& oc, const blockchain::BlockHeader& hdr,
                      uint32_t clientTip);
  // The connectors of the node's own row, in order, at most 5.
  std::vector<std::string> surroundingOCs();

  std::string ochdrIndexPath() const;
  std::string ochdrFilePath(const std::string& oc) const;

 private:
  ColqLayer& s_;
  const std::string dir_;
  std::mutex ochdrTbl;
};

// The file helpers. A table that cannot be read yields no rows.
std::vector<ochdrRow> readOchdrRows(const std::string& path);
brova::Error writeOchdrRows(const std::string& path, const std::vector<ochdrRow>& rows);
brova::Error writeOchdrIndex(const std::string& path, const std::vector<ochdrIndexRow>& rows);
std::optional<ochdrRow> parseOchdrRow(const std::vector<std::string>& fields);
ochdrRow fromBlockHeader(const blockchain::BlockHeader& hdr);
common::Hash hashFromHex(std::string_view text);

}  // namespace service
