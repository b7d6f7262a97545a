#include "service/colq/ochdr_tables.h"

#include <utility>

namespace service {

// Placeholder until the tables are written: records nothing.
OchdrTables::OchdrTables(ColqLayer& s, std::string dir) : s_(s), dir_(std::move(dir)) {}
void OchdrTables::noteOCHdrTable(const std::string&, const blockchain::BlockHeader&, uint32_t) {}
std::vector<std::string> OchdrTables::surroundingOCs() { return {}; }
std::string OchdrTables::ochdrIndexPath() const { return dir_ + "/ochdrs.csv"; }
std::string OchdrTables::ochdrFilePath(const std::string&) const { return ""; }
std::vector<std::string> ochdrRow::fields() const { return {}; }
std::vector<ochdrRow> readOchdrRows(const std::string&) { return {}; }
brova::Error writeOchdrRows(const std::string&, const std::vector<ochdrRow>&) { return {}; }
brova::Error writeOchdrIndex(const std::string&, const std::vector<ochdrIndexRow>&) { return {}; }
std::optional<ochdrRow> parseOchdrRow(const std::vector<std::string>&) { return std::nullopt; }
ochdrRow fromBlockHeader(const blockchain::BlockHeader&) { return {}; }
common::Hash hashFromHex(std::string_view) { return {}; }

}  // namespace service
