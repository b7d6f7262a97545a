/*
 * Keeps, on a node that is not a full server, one CSV table of recent block headers per connector,
 * with an index naming each connector's file. noteOCHdrTable drives it: for each header it
 * rewrites the index, reads that connector's table, drops old rows, adds the new one and writes
 * the table back whole. One mutex covers that entire cycle. The text functions below it convert
 * between rows and CSV and touch no shared state.
 */
#include "service/colq/ochdr_tables.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/population.h"
#include "brova/base/atomic_file.h"
#include "brova/base/hex.h"
#include "service/colq/colq_layer.h"
#include "service/peers/row_cache.h"
#include "utils/csv.h"

namespace service {

namespace {

// Readable by the owner's tools, as the data directory's other plain files.
constexpr uint32_t kTableMode = 0644;

// The column order is shared with ochdrRow::fields and the indexes in parseOchdrRow; change all
// three together.
const utils::CSVRecord& TableHeader() {
  static const utils::CSVRecord header = {"height",    "hash",      "type",
                                          "timestamp", "prev_hash", "node_id",
                                          "committer", "pk_root",   "founders_root",
                                          "tx_root",   "name_root"};
  return header;
}

std::string HashHex(const common::Hash& h) {
  return brova::HexEncode(brova::ByteView(h.data(), h.size()));
}

template <class Int>
std::optional<Int> Decimal(std::string_view text) {
  // A signed number may carry a plus sign; from_chars takes only the minus.
  if constexpr (std::is_signed_v<Int>) {
    // "+5" is read as 5, but "+-5" keeps its plus sign and is refused.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  }
  Int v{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  // The whole text must be the number: "12x" stops before the end and is refused, as is a value
  // too large for Int, such as 4294967296 for uint32_t.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

// The temporaries that writes cut short by a crash left behind; no write of this process has
// begun yet, so none of them is in use.
void RemoveStaleTemps(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    // Matches temporaries of both the tables and the index, whose names all begin with "ochdr".
    // Finished files lack the leading dot and stay. The pattern must follow any change to the file
    // names or to how WriteFileAtomic names its temporaries.
    if (name.starts_with(".ochdr") && name.find(".csv.tmp-") != std::string::npos) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

}  // namespace

std::vector<std::string> ochdrRow::fields() const {
  return {std::to_string(Height), HashHex(Hash),     std::to_string(Type),
          std::to_string(Timestamp), HashHex(PrevHash), NodeID,
          CommitterID,           HashHex(PKRoot),   HashHex(FoundersRoot),
          HashHex(TXRoot),       HashHex(NameRoot)};
}

OchdrTables::OchdrTables(ColqLayer& s, std::string dir) : s_(s), dir_(std::move(dir)) {
  RemoveStaleTemps(dir_);
}

// Reads the connectors from this node's own row, in row order, without repeats and at most
// kOchdrMaxOCs of them. Empty when the row or its connector list is absent.
std::vector<std::string> OchdrTables::surroundingOCs() {
  std::vector<std::string> out;
  std::shared_ptr<blockchain::Node> row = ownRow(s_);
  if (!row || !row->Connectors) return out;
  for (const std::string& entry : *row->Connectors) {
    std::string id = blockchain::ColEntryID(entry);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
    if (out.size() == kOchdrMaxOCs) break;
  }
  return out;
}

std::string OchdrTables::ochdrIndexPath() const { return dir_ + "/ochdrs.csv"; }

std::string OchdrTables::ochdrFilePath(const std::string& oc) const {
  return dir_ + "/" + ochdrFileName(oc);
}

void OchdrTables::noteOCHdrTable(const std::string& oc, const blockchain::BlockHeader& hdr,
                                 uint32_t clientTip) {
  if (s_.IsFullServer() || oc.empty() || !s_.chain) return;
  // Held across reading and rewriting the files; otherwise two headers arriving together could
  // each write back a table without the other's row.
  std::lock_guard lock(ochdrTbl);
  std::vector<std::string> ocs = surroundingOCs();
  // Without a known row, the sender alone makes up the index.
  if (ocs.empty()) ocs.push_back(oc);
  if (std::find(ocs.begin(), ocs.end(), oc) == ocs.end()) {
    // With the list full, a header from a connector outside it is not recorded, and the index is
    // left as it was.
    if (ocs.size() >= kOchdrMaxOCs) return;
    ocs.push_back(oc);
  }
  std::vector<ochdrIndexRow> index;
  index.reserve(ocs.size());
  for (const std::string& id : ocs) index.push_back({id, ochdrFileName(id)});
  // Not reported: the next header writes the index again.
  (void)writeOchdrIndex(ochdrIndexPath(), index);

  // One paycheck period behind the newest height seen, by the header or the tip.
  const uint32_t h = std::max(hdr.Height, clientTip);
  const uint32_t gap = blockchain::PaycheckGap(*s_.chain, h);
  // With a header at 5000, a tip at 5010 and a gap of 1000, h is 5010 and rows below 4010 go. A
  // gap of h or more gives 0 and keeps every height, avoiding unsigned wraparound.
  const uint32_t cut = gap < h ? h - gap : 0;
  const std::string path = ochdrFilePath(oc);
  std::vector<ochdrRow> rows = readOchdrRows(path);
  // A row of the same height goes too, so the latest header received for a height replaces the
  // earlier one. The new row is added after this cut, so a header older than the cut is still
  // written and goes when a later header of another height arrives.
  std::erase_if(rows, [&](const ochdrRow& r) { return r.Height < cut || r.Height == hdr.Height; });
  rows.push_back(fromBlockHeader(hdr));
  // The sort must be stable: it keeps equal heights in file order, which decides the record that
  // std::unique retains.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ochdrRow& a, const ochdrRow& b) { return a.Height < b.Height; });
  // A table edited by hand may hold a height twice: its first record stays.
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const ochdrRow& a, const ochdrRow& b) { return a.Height == b.Height; }),
             rows.end());
  (void)writeOchdrRows(path, rows);
}

std::string ochdrFileName(const std::string& oc) {
  // Eight digest bytes give 16 hex digits, so the name has a fixed length and holds no character
  // of the DID itself. The index is what leads from a DID to its file.
  const common::Hash digest = blockchain::Sha256(std::string_view(oc));
  return "ochdr-" + brova::HexEncode(brova::ByteView(digest.data(), 8)) + ".csv";
}

std::vector<ochdrRow> parseOchdrTable(std::string_view text) {
  std::optional<std::vector<utils::CSVRecord>> records = utils::ReadCSV(text);
  // Text that ReadCSV refuses gives no rows at all, whereas a single bad record below is skipped
  // and the others stay.
  if (!records) return {};
  std::vector<ochdrRow> rows;
  rows.reserve(records->size());
  for (size_t i = 0; i < records->size(); ++i) {
    const utils::CSVRecord& r = (*records)[i];
    // Only a first record starting with "height" is taken as the header, so a table without one
    // loses no row.
    if (i == 0 && r.front() == "height") continue;
    if (std::optional<ochdrRow> row = parseOchdrRow(r)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string ochdrTableText(const std::vector<ochdrRow>& rows) {
  std::string text;
  // About 700 bytes a record: four roots, two hashes and two DIDs.
  text.reserve((rows.size() + 1) * 768);
  utils::AppendCSV(text, TableHeader());
  for (const ochdrRow& r : rows) utils::AppendCSV(text, r.fields());
  return text;
}

std::vector<ochdrRow> readOchdrRows(const std::string& path) {
  std::optional<std::string> text = brova::ReadAll(path);
  // An unreadable file counts as an empty table, so a connector's first header starts its table.
  if (!text) return {};
  return parseOchdrTable(*text);
}

brova::Error writeOchdrRows(const std::string& path, const std::vector<ochdrRow>& rows) {
  // A fresh file renamed over the old one: a crash leaves the old table or the new, never a
  // cut one that the next read would drop whole.
  return brova::WriteFileAtomic(path, ochdrTableText(rows), kTableMode);
}

brova::Error writeOchdrIndex(const std::string& path, const std::vector<ochdrIndexRow>& rows) {
  std::string text;
  utils::AppendCSV(text, {"oc", "file"});
  for (const ochdrIndexRow& r : rows) utils::AppendCSV(text, {r.OC, r.File});
  return brova::WriteFileAtomic(path, text, kTableMode);
}

std::optional<ochdrRow> parseOchdrRow(const std::vector<std::string>& f) {
  // Further fields are ignored, so a record with extra columns at the end still reads.
  if (f.size() < 11) return std::nullopt;
  std::optional<uint32_t> height = Decimal<uint32_t>(f[0]);
  std::optional<uint32_t> type = Decimal<uint32_t>(f[2]);
  std::optional<int64_t> stamp = Decimal<int64_t>(f[3]);
  // A bad number rejects the record, but a bad hash does not: hashFromHex turns it into zeros.
  if (!height || !type || !stamp) return std::nullopt;
  ochdrRow r;
  r.Height = *height;
  r.Hash = hashFromHex(f[1]);
  r.Type = *type;
  r.Timestamp = *stamp;
  r.PrevHash = hashFromHex(f[4]);
  r.NodeID = f[5];
  r.CommitterID = f[6];
  r.PKRoot = hashFromHex(f[7]);
  r.FoundersRoot = hashFromHex(f[8]);
  r.TXRoot = hashFromHex(f[9]);
  r.NameRoot = hashFromHex(f[10]);
  return r;
}

ochdrRow fromBlockHeader(const blockchain::BlockHeader& hdr) {
  ochdrRow r;
  r.Height = hdr.Height;
  // Computed from the header, not copied as the other fields are.
  r.Hash = blockchain::BlockHash(hdr);
  r.Type = hdr.Type;
  r.Timestamp = hdr.Timestamp;
  r.PrevHash = hdr.PrevHash;
  r.NodeID = hdr.NodeID;
  r.CommitterID = hdr.CommitterID;
  r.PKRoot = hdr.PKRoot;
  r.FoundersRoot = hdr.FoundersRoot;
  r.TXRoot = hdr.TXRoot;
  r.NameRoot = hdr.NameRoot;
  return r;
}

// Never fails: undecodable text gives the zero hash, short input fills the front and leaves zeros
// behind ("ab" sets only the first byte), and bytes beyond the hash size are dropped.
common::Hash hashFromHex(std::string_view text) {
  common::Hash h{};
  brova::Result<brova::Bytes> bytes = brova::HexDecode(text);
  if (!bytes) return h;
  std::copy_n(bytes->begin(), std::min(bytes->size(), h.size()), h.begin());
  return h;
}

}  // namespace service
