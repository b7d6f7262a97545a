// A TOML text written line by line in a fixed layout, for the key files whose exact lines
// others rely on (the key texts, the sealed key file): keys with basic-string or number
// values, table headers, blank and comment lines, each indented by two blanks per level.
// The first value that cannot be written (text that is not UTF-8) is the text's error.
//
// A writer belongs to one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"

namespace api {

class TomlLines {
 public:
  // key = "value", the value as a TOML basic string.
  void Text(size_t level, std::string_view key, std::string_view value);
  void Number(size_t level, std::string_view key, uint64_t value);
  // [a.b] or [[a.b]]; names that are no bare keys are quoted.
  void Header(size_t level, const std::vector<std::string_view>& path, bool array = false);
  // Lines written as they stand (comments, blank lines); `text` ends with its line feed.
  void Raw(std::string_view text) { out_ += text; }

  brova::Result<std::string> Take();

 private:
  std::string out_;
  brova::Error err_;
};

}  // namespace api
