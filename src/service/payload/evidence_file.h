// The evidence file (evidence.txt): one line per connector's co-signature, "%d %x %s %x\n" of
// the height, the block hash's 32 bytes in stored order (64 lower-case hex digits), the
// connector's DID and the signature bytes. A reader skips lines of another shape; a rewrite
// drops them.
//
// Thread safety: functions over their arguments and the file; the caller serialises the uses
// of one file (the evidence lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "blockchain/ledger/paycheck.h"
#include "brova/base/kinds.h"
#include "common/hash.h"

namespace service {

// A line is never read past this many bytes; a longer one ends the reading.
inline constexpr size_t kEvidenceLineMax = 64 * 1024;

// One line of the file, with its line feed.
std::string evidenceLine(uint32_t h, const common::Hash& hash, std::string_view oc,
                         brova::ByteView sig);
// The records of heights f..to in the text, each height's in text order.
blockchain::EvidenceByHeight parseEvidence(std::string_view text, uint32_t f, uint32_t to);
// The same of the file; empty when it does not open.
blockchain::EvidenceByHeight readEvidenceFile(const std::string& path, uint32_t f, uint32_t to);
// Appends a line (create, append, mode 0600); false when the file does not open.
bool appendEvidenceLine(const std::string& path, std::string_view line);
// Replaces the file by these records crash-safe (mode 0600); deletes it when there are none.
void rewriteEvidence(const std::string& path, const blockchain::EvidenceByHeight& ev);

}  // namespace service
