#include "utils/csv.h"

#include <cstddef>

namespace utils {

namespace {

// Whether position i of the text ends a line: a line feed, or a carriage return before one.
// Gives the length of the line end (0 when none starts at i).
size_t LineEndAt(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '\n') return 1;
  if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return 2;
  return 0;
}

}  // namespace

std::optional<std::vector<CSVRecord>> ReadCSV(std::string_view text) {
  std::vector<CSVRecord> records;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (size_t end = LineEndAt(text, i)) {
      i += end;  // an empty line
      continue;
    }
    CSVRecord record;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) return std::nullopt;  // the quote is never closed
          const size_t quote = text.find('"', i);
          if (quote == std::string_view::npos) return std::nullopt;
          field.append(text.substr(i, quote - i));
          i = quote + 1;
          if (i < n && text[i] == '"') {
            field += '"';
            ++i;
            continue;
          }
          break;
        }
        if (i < n && text[i] != ',' && LineEndAt(text, i) == 0) return std::nullopt;
      } else {
        const size_t start = i;
        while (i < n && text[i] != ',' && LineEndAt(text, i) == 0) {
          if (text[i] == '"') return std::nullopt;
          ++i;
        }
        field.assign(text.substr(start, i - start));
      }
      record.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      i += LineEndAt(text, i);
      break;
    }
    if (!records.empty() && record.size() != records.front().size()) return std::nullopt;
    records.push_back(std::move(record));
  }
  return records;
}

void AppendCSV(std::string& out, const CSVRecord& fields) {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) out += ',';
    const std::string& f = fields[k];
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (f.empty() && fields.size() == 1);
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace utils
