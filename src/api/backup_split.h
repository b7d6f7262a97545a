// Reading a backup text back into its two key files: the public group text and the sealed
// (or older plain) private key text between their marker lines, the current markers first,
// then those of older backups. A private part that lacks its DID gets it from the public
// part, as older backups left it out.
//
// Pure functions, safe from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace api {

struct BackupParts {
  std::string public_text;   // ends with one line feed
  std::string private_text;  // ends with one line feed
};

// The marker pairs in the order they are tried; the first is the one written.
struct BackupMarks {
  std::string_view public_mark;
  std::string_view private_mark;
};
inline constexpr BackupMarks kBackupMarks[] = {
    {"# --- public part ---", "# --- private part, locked by your passphrase ---"},
    {"# --- public.toml ---", "# --- enc_private.toml ---"},
};

// The two parts; none when the text is not a backup (no marker pair, an empty part, or no
// DID anywhere).
std::optional<BackupParts> SplitBackup(std::string_view text);

// A line that begins with `key` and continues, after white space, with "=".
bool IsKeyLine(std::string_view line, std::string_view key);
// Whether a `Public` key line stands before the first table header of a private part.
bool TopPublic(std::string_view private_part);
// The `Public` of the "[servers.Services.MorvekService]" table, unquoted; "" when none.
std::string MorvekPublic(const std::vector<std::string_view>& lines);

}  // namespace api
