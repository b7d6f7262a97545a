// The CSV reader over the texts that decide between a table read whole and one dropped whole
// (line ends, empty lines, quotes, ragged records), and the writer's quoting, checked
// against python3's csv module, a reader we did not write.
#include "utils/csv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/outside_tool.h"

namespace utils {
namespace {

using Records = std::vector<CSVRecord>;

TEST(CSVTest, ReadsRFC4180AndRefusesTextsThatAreNoCSVAsAWhole) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Records> want;
  };
  const std::vector<Case> cases = {
      {"empty text", "", Records{}},
      {"a last record without its line end", "a,b\nc,d", Records{{"a", "b"}, {"c", "d"}}},
      {"CRLF and empty lines", "a,b\r\n\r\n\nc,\r\n", Records{{"a", "b"}, {"c", ""}}},
      {"a lone CR is data", "a\rb,c\n", Records{{"a\rb", "c"}}},
      {"quoted commas, quotes and line breaks", "\"a,\"\"b\"\"\",\"x\r\ny\"\n\"\",z\n",
       Records{{"a,\"b\"", "x\r\ny"}, {"", "z"}}},
      {"spaces are kept", " a , b \n", Records{{" a ", " b "}}},
      {"a quote never closed", "a,\"b\nc,d\n", std::nullopt},
      {"text after a closing quote", "\"a\"b,c\n", std::nullopt},
      {"a quote inside an unquoted field", "a\"b,c\n", std::nullopt},
      {"records of differing field counts", "a,b\nc\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadCSV(c.text), c.want);
  }
}

TEST(CSVTest, QuotesOnlyWhereNeededAndReadsBackWithPythonsReader) {
  // A lone empty field is quoted: unquoted it would be an empty line, which is no record.
  const Records records = {{"plain", "", "a,b", "say \"hi\"", "two\nlines", "cr\r"},
                           {"", "", "", "", "", ""}};
  const Records lone = {{""}, {"x"}};
  std::string text;
  for (const CSVRecord& r : records) AppendCSV(text, r);
  std::string loneText;
  for (const CSVRecord& r : lone) AppendCSV(loneText, r);
  EXPECT_EQ(text, "plain,,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\"\n,,,,,\n");
  EXPECT_EQ(loneText, "\"\"\nx\n");
  EXPECT_EQ(ReadCSV(loneText), lone);
  EXPECT_EQ(ReadCSV(text), records);

  const testutil::Tool python = testutil::FindPython({"csv"});
  VIMO_REQUIRE_TOOL(python);
  // Each record as Python's list of its fields, one a line.
  const std::string script =
      "import csv, io, sys\n"
      "for rec in csv.reader(io.TextIOWrapper(sys.stdin.buffer, newline='')): print(rec)\n";
  EXPECT_EQ(python.Output("-c " + testutil::ShellQuote(script), text + loneText),
            "['plain', '', 'a,b', 'say \"hi\"', 'two\\nlines', 'cr\\r']\n"
            "['', '', '', '', '', '']\n['']\n['x']\n");
}

}  // namespace
}  // namespace utils
