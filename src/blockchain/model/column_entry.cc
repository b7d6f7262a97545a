#include "blockchain/model/column_entry.h"

#include <optional>

#include "blockchain/model/names.h"

namespace blockchain {

std::string ColEntryID(std::string_view entry) {
  if (size_t bar = entry.rfind('|'); bar != std::string_view::npos) entry = entry.substr(0, bar);
  if (size_t at = entry.find('@'); at != std::string_view::npos) entry = entry.substr(0, at);
  return std::string(entry);
}

namespace {

// The host of a "host:port" or "[host]:port" text, with the rules of a standard host-port
// split: nothing when the port is missing, colons are unbracketed or brackets stray.
std::optional<std::string_view> SplitHost(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string ipOf(std::string_view address) {
  const std::string_view trimmed = TrimSpace(address);
  if (auto host = SplitHost(trimmed)) return std::string(*host);
  return std::string(trimmed);
}

}  // namespace blockchain
