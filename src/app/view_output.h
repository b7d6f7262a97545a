// The one writer of the command-line views. Replies carry texts of other nodes (adverts,
// names, notes, errors, addresses), so nothing reaches the terminal that could steer it:
// ESC-introduced sequences go whole (CSI, OSC and the other string sequences up to their
// terminator, two-character escapes), as do every C0 control but line feed and tab, DEL and
// the C1 controls; invalid UTF-8 becomes U+FFFD.
//
// Thread safety: the functions keep no state; lines written from several tasks at once may
// interleave, as with any write to a shared descriptor.
#pragma once

#include <string>
#include <string_view>

namespace app {

// text without terminal control sequences (see above).
std::string TerminalSafe(std::string_view text);

// TerminalSafe(text) on standard output (descriptor 1, whatever it is at the time).
void Print(std::string_view text);
// TerminalSafe(text) on standard error.
void PrintErr(std::string_view text);
// text as it stands on standard output: only for the program's own bytes (the income bell).
void PrintRaw(std::string_view text);

}  // namespace app
