/*
 * The non-template half of the TOML decoder: parsing, key lookup and error texts. Parse yields the
 * table that the header's templates walk; they call FindKey for each field, extend the key path
 * with Child and report misfits through the error helpers, which prefix the node's source
 * position.
 */
#include "brova/app/toml_codec.h"

#include <cctype>

#include "brova/base/format.h"

namespace brova::app::toml_internal {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which a plain
    // char above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string Where(const toml::node& n) {
  const toml::source_position& p = n.source().begin;
  return Sprintf("line %d, column %d", static_cast<int>(p.line), static_cast<int>(p.column));
}

}  // namespace

const toml::node* FindKey(const toml::table& table, std::string_view key) {
  // The exact match has to come first: with both "url" and "URL" in a table, a lookup of "URL"
  // must not stop at "url". Without an exact match, the first key in the table's iteration order
  // that differs only in case wins.
  if (const toml::node* exact = table.get(key)) return exact;
  for (const auto& [k, n] : table) {
    if (SameLetters(k.str(), key)) return &n;
  }
  return nullptr;
}

Error TypeError(const toml::node& n, std::string_view where, std::string_view what) {
  return Errorf("%s: %s: expected %s, found %s", Where(n), where, what, TypeName(n));
}

Error RangeError(const toml::node& n, std::string_view where) {
  return Errorf("%s: %s: integer out of range", Where(n), where);
}

Error ValueError(const toml::node& n, std::string_view where, const Error& cause) {
  return Errorf("%s: %s: %w", Where(n), where, cause);
}

std::string Child(std::string_view where, std::string_view key) {
  // The top level has an empty path, so "servers" stays "servers" without a leading dot; below it,
  // "servers[0]" and "Public" give "servers[0].Public".
  if (where.empty()) return std::string(key);
  return std::string(where) + "." + std::string(key);
}

Result<toml::table> Parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position& p = e.source().begin;
    return Fail(Errorf("line %d, column %d: %s", static_cast<int>(p.line),
                       static_cast<int>(p.column), e.description()));
  }
}

}  // namespace brova::app::toml_internal
