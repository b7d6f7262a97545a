/*
 * Cuts a backup text into its public and private parts by searching trimmed lines for a pair of
 * markers, one known pair after another. The first pair found in order settles the result, even
 * when that result is none. If the private part has no DID above its first table, one is looked up
 * in the public part and written in. The line lists are views, so the string behind them must
 * outlive them.
 */
#include "api/backup_split.h"

#include "api/unicode_space.h"

namespace api {
namespace {

// Lines split at line feeds, each without white space at its ends.
std::vector<std::string_view> TrimmedLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    // The last piece runs to the end of the text, so an empty text gives one empty line and a
    // closing line feed gives an empty last line.
    out.push_back(TrimSpace(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// Joins the lines from `from` up to but not including `to`; an empty range gives "".
std::string Join(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool IsKeyLine(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return false;
  // The rest after the key must start with "=", so "Public = x" matches and "Publicity = x" does
  // not.
  return TrimSpace(line.substr(key.size())).starts_with('=');
}

bool TopPublic(std::string_view private_part) {
  std::string_view rest = private_part;
  for (;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A table header ends the search, since a `Public` below it belongs to that table. Lines are
    // not trimmed here; SplitBackup passes text joined from trimmed ones.
    if (line.starts_with('[')) return false;
    if (IsKeyLine(line, "Public")) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

std::string MorvekPublic(const std::vector<std::string_view>& lines) {
  bool inside = false;
  for (std::string_view line : lines) {
    if (line.starts_with('[')) {
      // Each header sets this anew, so a following table closes the wanted one.
      inside = line == "[servers.Services.MorvekService]";
      continue;
    }
    if (!inside || !IsKeyLine(line, "Public")) continue;
    std::string_view value = TrimSpace(line.substr(line.find('=') + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::optional<BackupParts> SplitBackup(std::string_view text) {
  std::string unified(text);
  for (char& c : unified) {
    // A "\r\n" becomes two line feeds, which adds an empty line but still lets the markers match
    // whole lines.
    if (c == '\r') c = '\n';
  }
  const std::vector<std::string_view> lines = TrimmedLines(unified);
  for (const BackupMarks& marks : kBackupMarks) {
    size_t first = 0;
    while (first < lines.size() && lines[first] != marks.public_mark) ++first;
    if (first == lines.size()) continue;
    // The private marker counts only below the public one.
    size_t second = first + 1;
    while (second < lines.size() && lines[second] != marks.private_mark) ++second;
    if (second == lines.size()) continue;

    const std::string pub(TrimSpace(Join(lines, first + 1, second)));
    std::string priv(TrimSpace(Join(lines, second + 1, lines.size())));
    // A pair that matched decides: an older pair further down is never tried.
    if (pub.empty() || priv.empty()) return std::nullopt;
    if (!TopPublic(priv)) {
      const std::vector<std::string_view> pub_lines(lines.begin() + static_cast<ptrdiff_t>(first) + 1,
                                                    lines.begin() + static_cast<ptrdiff_t>(second));
      const std::string did = MorvekPublic(pub_lines);
      if (did.empty()) return std::nullopt;
      const std::string did_line = "Public = \"" + did + "\"";
      // These views point into `priv` and `did_line`; Join builds a new string before `priv` is
      // overwritten.
      std::vector<std::string_view> priv_lines = TrimmedLines(priv);
      // Passes leading blank and comment lines, so the DID lands above any table header: for "#
      // x", "", "[a]" it goes in at index 2.
      size_t at = 0;
      while (at < priv_lines.size() && (priv_lines[at].empty() || priv_lines[at].starts_with('#'))) ++at;
      priv_lines.insert(priv_lines.begin() + static_cast<ptrdiff_t>(at), did_line);
      priv = Join(priv_lines, 0, priv_lines.size());
    }
    return BackupParts{pub + "\n", priv + "\n"};
  }
  return std::nullopt;
}

}  // namespace api
