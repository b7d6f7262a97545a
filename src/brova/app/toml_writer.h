// The layout of the configuration files we write: the keys of a table first, then its
// sub-tables; a sub-table's lines indented by two blanks per level below the top; a blank
// line before every top-level table and every entry of an array of tables. Texts are TOML
// basic strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"

namespace brova::app {

class TomlWriter {
 public:
  // `key = value` inside the table at `path` (empty for the top level). `value` is already
  // written in TOML (see Quote).
  void KeyValue(const std::vector<std::string>& path, std::string_view key,
                std::string_view value);
  // [a.b] and [[a.b]].
  void TableHeader(const std::vector<std::string>& path);
  void ArrayTableHeader(const std::vector<std::string>& path);
  // Lines written verbatim before anything else (comments).
  void Comment(std::string_view line);

  // The text, or the first key that could not be written.
  Result<std::string> Take();

  // A TOML basic string; refuses text that is not UTF-8, since no TOML reader takes it.
  static Result<std::string> Quote(std::string_view text);

 private:
  // A key: bare when it may be, else quoted; a key that is not UTF-8 fails the whole text.
  std::string Key(std::string_view key);
  void Indent(size_t levels);
  void BlankLineIfWritten();
  std::string Dotted(const std::vector<std::string>& path);

  std::string out_;
  Error error_;
};

}  // namespace brova::app
