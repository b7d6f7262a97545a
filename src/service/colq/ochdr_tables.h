// OchdrTables: a client node's header tables, one CSV file per connector of its column with
// the block headers that connector signed for it over one paycheck period, and the index
// "ochdrs.csv" naming each connector's table. Plain files in the node's data directory, so
// the owner and tools can read them; each is replaced whole by a rename, so a crash leaves
// the old file or the new one, never a cut one.
//
// Thread safety: every member may be called from any task at once; one lock (ochdrTbl)
// makes each read-modify-write of the index and a table one at a time, and is held across
// the paycheck-gap lookup (on a client a call to its connectors). The free functions hold
// no state.
#pragma once

#include <cstddef>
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

// The most connectors a client keeps tables of; the index names them.
inline constexpr size_t kOchdrMaxOCs = 5;

// One record of the index.
struct ochdrIndexRow {
  std::string OC;
  std::string File;
};

class OchdrTables {
 public:
  // dir: the node's data directory (nodeDataDir() in the program). Removes what writes cut
  // short by a crash left there.
  OchdrTables(ColqLayer& s, std::string dir);

  // Records one header that connector oc signed; clientTip is the client's header tip. Only
  // on a node that is not a full server; a sixth connector is not recorded. Write errors are
  // not reported: the next header rewrites both files.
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

// The file helpers. A table that cannot be read, or is not CSV as a whole (records of
// differing field counts), yields no rows; a record that does not parse is left out.
// "ochdr-" + the first 8 bytes of SHA-256(oc) in hex + ".csv".
std::string ochdrFileName(const std::string& oc);
std::vector<ochdrRow> parseOchdrTable(std::string_view text);
std::string ochdrTableText(const std::vector<ochdrRow>& rows);
std::vector<ochdrRow> readOchdrRows(const std::string& path);
brova::Error writeOchdrRows(const std::string& path, const std::vector<ochdrRow>& rows);
brova::Error writeOchdrIndex(const std::string& path, const std::vector<ochdrIndexRow>& rows);
std::optional<ochdrRow> parseOchdrRow(const std::vector<std::string>& fields);
ochdrRow fromBlockHeader(const blockchain::BlockHeader& hdr);
// Invalid hex gives 32 zero bytes; valid hex its bytes, zero-padded at the end or cut to 32.
common::Hash hashFromHex(std::string_view text);

}  // namespace service
