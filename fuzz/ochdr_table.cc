// The client's header-table reader over arbitrary CSV: the CSV records it accepts must read
// back as themselves from the text the writer makes of them, and the table's rows likewise
// (after the table is written, nothing of a row may change); a text the CSV reader refuses
// gives no rows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "service/colq/ochdr_tables.h"
#include "utils/csv.h"

namespace {

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  service::ochdrRow a;
  a.Height = 7;
  a.Timestamp = -3;
  a.NodeID = std::string(256, 'd');
  a.CommitterID = "c,\"7\"\nx";
  for (size_t i = 0; i < 32; ++i) {
    a.Hash[i] = static_cast<uint8_t>(i);
    a.PKRoot[i] = static_cast<uint8_t>(0xf0 + i);
  }
  service::ochdrRow b = a;
  b.Height = 8;
  b.Type = 1;
  b.CommitterID = "";
  const std::string table = service::ochdrTableText({a, b});
  w.Write("table", table);
  w.Write("no_header", table.substr(table.find('\n') + 1));
  w.Write("ragged", table + "9,ab\n");
  w.Write("hashes", "7,zz,0,+1,AB,n,c,0102,,abc," + std::string(70, 'e') + "\n");
  w.Write("crlf", "1,,0,1,,n,c,,,,\r\n\r\n2,,4294967295,-9223372036854775808,,,,,,,\r\n");
  w.Write("quotes", "\"a\"\"b\",\"\"\n\"x\ny\",\"open");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = utils::ReadCSV(text);
  const std::vector<service::ochdrRow> rows = service::parseOchdrTable(text);
  if (!records) {
    if (!rows.empty()) vimo_fuzz::Wrong("rows from a text that is no CSV");
    return 0;
  }
  std::string again;
  for (const utils::CSVRecord& r : *records) utils::AppendCSV(again, r);
  if (utils::ReadCSV(again) != records) vimo_fuzz::Wrong("CSV records do not read back", again);
  if (rows.size() > records->size()) vimo_fuzz::Wrong("more rows than records");

  const std::string written = service::ochdrTableText(rows);
  if (service::parseOchdrTable(written) != rows) {
    vimo_fuzz::Wrong("table rows do not read back", written);
  }
  for (const service::ochdrRow& r : rows) {
    if (service::parseOchdrRow(r.fields()) != r) vimo_fuzz::Wrong("a row's fields differ");
  }
  return 0;
}
