// CSV as RFC 4180 has it: fields between commas, a record per line, a field in double quotes
// where it holds a comma, a quote or a line break, a quote inside one doubled. Plain files
// the owner and tools read (the client's header tables) are written and read with it.
//
// Pure functions: safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

using CSVRecord = std::vector<std::string>;

// The records of a CSV text, or nothing when the text is not CSV as a whole: a quote that is
// not closed, a closing quote followed by anything but a comma or the end of the line, a
// quote inside a field that does not start with one, or records with differing numbers of
// fields. A record ends at a line feed or a carriage return and line feed; empty lines are
// no records; the last record may lack its line end. Empty text has no records.
std::optional<std::vector<CSVRecord>> ReadCSV(std::string_view text);

// Appends one record of at least one field, quoting only the fields that need it (and a
// lone empty field, which would otherwise be an empty line), ended by a single line feed.
void AppendCSV(std::string& out, const CSVRecord& fields);

}  // namespace utils
