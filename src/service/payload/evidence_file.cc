/*
 * Stores co-signatures as text lines and reads them back for a range of heights. evidenceLine
 * defines the shape; parseEvidence accepts it and passes over lines that do not fit. New records
 * are added at the end of the file, while rewriteEvidence replaces the whole content from a map,
 * so records the map lacks are gone afterwards.
 */
#include "service/payload/evidence_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"

namespace service {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of white space separate the fields, so none is empty. The views point into line and live no
// longer than its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Takes decimal digits alone, without sign or space; leading zeros pass. The limit is tested after
// each digit, so v stays far below the 64-bit limit however long the input is: 4294967295 is
// accepted and 4294967296 is not.
std::optional<uint32_t> height(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string evidenceLine(uint32_t h, const common::Hash& hash, std::string_view oc,
                         brova::ByteView sig) {
  return brova::Sprintf("%d %s %s %s\n", h, brova::HexEncode(hash), oc, brova::HexEncode(sig));
}

blockchain::EvidenceByHeight parseEvidence(std::string_view text, uint32_t f, uint32_t to) {
  blockchain::EvidenceByHeight out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed is still parsed.
    if (end == std::string_view::npos) end = text.size();
    // Ends the whole parse, not just this line; the records gathered so far are returned.
    if (end - at > kEvidenceLineMax) break;
    const std::vector<std::string_view> fs = fields(text.substr(at, end - at));
    // Advances before the checks below, since their continue would otherwise meet the same line
    // for ever.
    at = end + 1;
    if (fs.size() != 4) continue;
    const std::optional<uint32_t> h = height(fs[0]);
    if (!h) continue;
    brova::Result<brova::Bytes> hash = brova::HexDecode(fs[1]);
    brova::Result<brova::Bytes> sig = brova::HexDecode(fs[3]);
    // The 32-byte check has to come before the copy into e.Hash, which does not test the length
    // itself.
    if (!hash || !sig || hash->size() != 32) continue;
    if (*h < f || *h > to) continue;
    blockchain::Evidence e;
    e.OC = std::string(fs[2]);
    std::copy(hash->begin(), hash->end(), e.Hash.begin());
    e.Sig = std::move(*sig);
    // Duplicates are kept; cellClaimLine, for one, does its own counting of distinct connectors.
    out[*h].push_back(std::move(e));
  }
  return out;
}

blockchain::EvidenceByHeight readEvidenceFile(const std::string& path, uint32_t f,
                                              uint32_t to) {
  const std::optional<std::string> all = brova::ReadAll(path);
  if (!all) return {};
  return parseEvidence(*all, f, to);
}

bool appendEvidenceLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write is repeated from the same offset, so no byte is written twice or
    // skipped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

void rewriteEvidence(const std::string& path, const blockchain::EvidenceByHeight& ev) {
  // Tests the map, not its lists: a map holding just empty lists leaves an empty file instead of
  // deleting it.
  if (ev.empty()) {
    (void)::unlink(path.c_str());
    return;
  }
  std::string text;
  for (const auto& [h, list] : ev) {
    for (const blockchain::Evidence& e : list) text += evidenceLine(h, e.Hash, e.OC, e.Sig);
  }
  (void)brova::WriteFileAtomic(path, text, 0600);
}

}  // namespace service
