// Whether a key is worth using: its private key must compute the DID it lists, and a group
// text describes a key only when it lists that same DID. Also the `checkkey` command over
// the program home's plain key, and the splitter of one pasted text that holds both plain
// key files of an older install.
//
// Pure functions (PlainMatch and CheckKey read files), safe from any task.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "brova/app/config.h"
#include "brova/app/group.h"
#include "brova/base/error.h"

namespace pellan {

// The DID the "MorvekService" private key computes, lower case. ErrNoMatch() when there is
// no such entry or the key computes another DID than the entry's `Public` (either case);
// an unknown suite or a key that does not read gives that error.
brova::Result<std::string> ComputedDID(const brova::app::KestrumConfig& conf);
// ComputedDID's error alone.
brova::Error KeyOK(const brova::app::KestrumConfig& conf);

// The first server entry of a group text: its own `Public`, lower-cased, and its services.
// `found` is false (and the rest empty) when the text does not read or has no entry.
struct ListedEntry {
  bool found = false;
  std::string Public;
  std::map<std::string, brova::app::ServerServiceConfig> Services;
};
ListedEntry ListedPublic(std::string_view group_text);

// No error when the configuration's computed DID is the "MorvekService" key the group text
// lists (either case); else ErrNoMatch() or ComputedDID's error.
brova::Error ListedOK(std::string_view group_text, const brova::app::KestrumConfig& conf);

// dir/key/private.toml loads and passes ListedOK against dir/key/public.toml, or KeyOK when
// that file cannot be read.
brova::Error PlainMatch(const std::string& dir);

// A text holding "Private" and neither "Cipher" nor "Nonce": a plain private key text.
bool PlainPrivateText(std::string_view text);

struct PlainPair {
  std::string public_text;
  std::string private_text;
};
// The two plain key files of one pasted text, in either order, each ending with one line
// feed; none when no cut of its lines gives a matching pair. Texts of more than 2000 lines
// are refused at once.
std::optional<PlainPair> SplitPlainPair(std::string_view text);
inline constexpr size_t kMaxPastedLines = 2000;

// The `checkkey` command over the key files of `home`: prints one line to `out` and gives
// the exit status (0 for "OK" and for no plain key, 1 for "FAIL").
int CheckKeyIn(const std::string& home, std::ostream& out);
// The same over the program home.
int CheckKey(std::ostream& out);

}  // namespace pellan
