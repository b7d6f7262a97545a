/*
 * Builds the text by appending finished lines and remembers the first value or table name that
 * cannot be quoted. After such a failure Text and Header add nothing, so a caller can write
 * everything unchecked and test only the result of Take.
 */
#include "api/toml_lines.h"

#include <algorithm>
#include <cctype>

#include "brova/app/toml_writer.h"

namespace api {
namespace {

brova::Result<std::string> Key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (bare) return std::string(key);
  return brova::app::TomlWriter::Quote(key);
}

}  // namespace

void TomlLines::Text(size_t level, std::string_view key, std::string_view value) {
  if (err_) return;
  brova::Result<std::string> q = brova::app::TomlWriter::Quote(value);
  if (!q) {
    err_ = q.error();
    return;
  }
  out_.append(2 * level, ' ');
  out_ += std::string(key) + " = " + *q + "\n";
}

// Needs no test of err_, since Take returns the error instead of the text.
void TomlLines::Number(size_t level, std::string_view key, uint64_t value) {
  out_.append(2 * level, ' ');
  out_ += std::string(key) + " = " + std::to_string(value) + "\n";
}

void TomlLines::Header(size_t level, const std::vector<std::string_view>& path, bool array) {
  if (err_) return;
  // Joined apart from out_, so a failing name leaves no half-written header.
  std::string dotted;
  for (std::string_view p : path) {
    brova::Result<std::string> k = Key(p);
    if (!k) {
      err_ = k.error();
      return;
    }
    if (!dotted.empty()) dotted += '.';
    dotted += *k;
  }
  out_.append(2 * level, ' ');
  out_ += array ? "[[" + dotted + "]]\n" : "[" + dotted + "]\n";
}

brova::Result<std::string> TomlLines::Take() {
  if (err_) return brova::Fail(err_);
  return std::move(out_);
}

}  // namespace api
