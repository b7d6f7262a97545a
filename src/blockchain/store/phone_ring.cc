/*
 * Keeps blocks as one file per height in the data folder, with the height held only in the file
 * name, so a directory listing serves as the index. The ring functions take ringMu and then work
 * through the helpers ending in Locked, which expect it to be held already. Bytes read from a file
 * pass through DecodeHeld before they count as a block. The tip functions share the file helpers
 * but do not take ringMu. They write the new file first and remove its predecessors afterwards.
 */
#include "blockchain/store/phone_ring.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/registries.h"
#include "brova/log/log.h"
#include "kv/range.h"
#include "utils/atomic_file.h"
#include "utils/data_paths.h"

namespace blockchain {

namespace {


constexpr uint32_t kFileMode = 0600;
constexpr std::string_view kExt = ".blk";

// The number in `digits` when it is a canonical decimal (no sign, no leading zero) that
// fits 32 bits. Names written by this file are canonical; any other name is not ours.
std::optional<uint32_t> ParseHeight(std::string_view digits) {
  // Ten digits are enough for the greatest 32-bit value, 4294967295. A ten-digit number above it,
  // such as 4294967296, passes here and is refused by from_chars as out of range.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end pointer must reach the last character, since from_chars stops without an error at the
  // first non-digit: "12x" would otherwise read as 12.
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The height in a base name "<prefix><height>.blk".
std::optional<uint32_t> ScanName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kExt)) return std::nullopt;
  // Prefix and extension could overlap in a short name. Without this check the unsigned
  // subtraction below would wrap round.
  if (name.size() < prefix.size() + kExt.size()) return std::nullopt;
  return ParseHeight(name.substr(prefix.size(), name.size() - prefix.size() - kExt.size()));
}

// The height of a pinned or ring file's name; only names that ringName gives count, so a
// height listed here is always one that ringGet reads.
std::optional<uint32_t> RingHeightOf(std::string_view name) {
  // The letter has to agree with the range: "h4.blk" and "r5.blk" count, while "h7.blk" and
  // "r3.blk" are ignored, because ringName would never lead back to them.
  if (auto h = ScanName(name, "h"); h && *h >= 1 && *h <= kPinnedTop) return h;
  if (auto h = ScanName(name, "r"); h && *h > kPinnedTop) return h;
  return std::nullopt;
}

std::string DataDir() { return utils::GetAbsPath(""); }

// Reads a file to its end, closing the descriptor on every return. An error part-way discards what
// was read, so a caller never gets a truncated block; an empty file gives empty bytes, which
// callers must tell apart from a block.
std::optional<Bytes> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the read is simply repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The caller holds ringMu. The mutex is not recursive, so code that already has it, such as
// loadKept, must use this and not ringGet.
std::optional<Bytes> RingGetLocked(uint32_t h) {
  if (h == 0) return std::nullopt;
  std::optional<Bytes> b = ReadWhole(ringPath(h));
  // No block has empty bytes: an empty file holds nothing.
  if (b && b->empty()) return std::nullopt;
  return b;
}

std::vector<uint32_t> RingHeightsLocked() {
  std::vector<uint32_t> out;
  for (const std::string& name : kv::ReadDir(DataDir())) {
    if (auto h = RingHeightOf(name)) out.push_back(*h);
  }
  // Directory order is not height order (as text, "r10.blk" comes before "r9.blk"), and ringTop
  // takes the last element as the greatest.
  std::sort(out.begin(), out.end());
  return out;
}

// The block in a held file, or null with the reason logged: a damaged file must show up,
// not pass as a block the client never had.
BlockPtr DecodeHeld(const std::string& path, ByteView bytes) {
  auto b = deserializeBlockRow(bytes);
  if (!b) {
    brova::log::Warnf("%s does not decode, read as absent: %v", path, b.error());
    return nullptr;
  }
  // Callers go on to use Head() without a check of their own, so a block lacking a header is
  // turned away here.
  if ((*b)->Header == nullptr) {
    brova::log::Warnf("%s holds a block without a header, read as absent", path);
    return nullptr;
  }
  return *b;
}

void Remove(const std::string& path) {
  // A file that is already gone is the wanted result, so ENOENT is not logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    brova::log::Lvlf5("removing %s: %v", path, utils::PathError("unlink", path, errno));
  }
}

}  // namespace

std::string ringName(uint32_t h) {
  if (h == 0) return "";
  return (h <= kPinnedTop ? "h" : "r") + std::to_string(h) + std::string(kExt);
}

std::string ringPath(uint32_t h) {
  if (h == 0) return "";
  return utils::GetFilePath(ringName(h));
}

void ringPut(uint32_t h, ByteView bytes) {
  if (h == 0 || bytes.empty()) return;
  std::lock_guard lock(ringMu());
  const std::string path = utils::GetRealPath(ringName(h));
  if (!path.empty()) {
    if (brova::Error err = utils::WriteFileAtomic(path, bytes, kFileMode)) {
      brova::log::Lvlf5("ring H_%d not held: %v", h, err);
    }
  }
  // Eviction runs even when the write above failed or had no path. It goes by the height put, not
  // by the greatest one stored: putting 21 removes height 5 and leaves 6 to 20, so with 21 there
  // are at most 16 up to it.
  for (uint32_t k : RingHeightsLocked()) {
    // Widened to 64 bits because k + kRingDepth could wrap for heights near the 32-bit limit,
    // which would evict recent files.
    if (k > kPinnedTop && uint64_t{h} >= uint64_t{k} + kRingDepth) Remove(ringPath(k));
  }
}

std::optional<Bytes> ringGet(uint32_t h) {
  std::lock_guard lock(ringMu());
  return RingGetLocked(h);
}

std::optional<Bytes> ringGetBlock(uint32_t h) {
  std::optional<Bytes> bytes = ringGet(h);
  // Decoding works on the bytes already copied out, so ringMu is not held during it.
  if (!bytes || DecodeHeld(ringPath(h), *bytes) == nullptr) return std::nullopt;
  return bytes;
}

bool ringDel(uint32_t h) {
  if (h == 0) return false;
  std::lock_guard lock(ringMu());
  return ::unlink(ringPath(h).c_str()) == 0;
}

std::optional<uint32_t> ringTop() {
  std::lock_guard lock(ringMu());
  std::vector<uint32_t> hs = RingHeightsLocked();
  if (hs.empty()) return std::nullopt;
  return hs.back();
}

std::vector<uint32_t> ringHeights() {
  std::lock_guard lock(ringMu());
  return RingHeightsLocked();
}

BlockPtr Held(BlockChain& /*bc*/, uint32_t h) {
  std::optional<Bytes> bytes = ringGet(h);
  if (!bytes) return nullptr;
  return DecodeHeld(ringPath(h), *bytes);
}

// Walks down from the tip, following each block's PrevHash, and collects the heights to keep
// before anything is deleted.
void loadKept(const Block& tip) {
  std::lock_guard lock(ringMu());
  const uint32_t top = tip.Head().Height;
  std::set<uint32_t> keep{top};
  common::Hash expected = tip.Head().PrevHash;
  // Signed 64-bit arithmetic lets a tip at height 0 start at -1 and skip the loop. With a tip at
  // 30 the walk covers 29 down to 15, the same 16 heights, tip included, that ringPut leaves after
  // putting 30.
  for (int64_t h = int64_t{top} - 1; h > kPinnedTop && h >= int64_t{top} - 15; --h) {
    const uint32_t height = static_cast<uint32_t>(h);
    std::optional<Bytes> bytes = RingGetLocked(height);
    if (!bytes) break;
    BlockPtr b = DecodeHeld(ringPath(height), *bytes);
    // A file must hold the height its name claims and hash to what the block above names as its
    // parent. The first mismatch ends the walk, so all ring files further down are deleted too,
    // even if they link up among themselves.
    if (b == nullptr || b->Head().Height != height || BlockHash(*b) != expected) break;
    keep.insert(height);
    expected = b->Head().PrevHash;
  }
  for (uint32_t k : RingHeightsLocked()) {
    if (k > kPinnedTop && !keep.contains(k)) Remove(ringPath(k));
  }
  // What a write cut short left behind: never read, so only in the way.
  const std::string dir = DataDir();
  for (const std::string& name : kv::ReadDir(dir)) {
    if (name.starts_with('.') && name.find(".blk.tmp-") != std::string::npos) {
      Remove(dir + "/" + name);
    }
  }
}

std::vector<lastFile> lastFiles(std::string_view prefix) {
  std::vector<lastFile> out;
  const std::string dir = DataDir();
  const std::string legacy = std::string(prefix) + std::string(kExt);
  for (const std::string& name : kv::ReadDir(dir)) {
    // The legacy name has no digits between prefix and extension, so ScanName would reject it; it
    // is matched whole and listed with height 0.
    if (name == legacy) {
      out.push_back(lastFile{dir + "/" + name, 0, true});
    } else if (auto h = ScanName(name, prefix)) {
      out.push_back(lastFile{dir + "/" + name, *h, false});
    }
  }
  std::sort(out.begin(), out.end(), [](const lastFile& a, const lastFile& b) {
    // When just one of the two is legacy, the other sorts first, whatever the heights.
    if (a.legacy != b.legacy) return b.legacy;
    return a.h > b.h;
  });
  return out;
}

void writeLast(std::string_view prefix, const Block& block) {
  const Bytes bytes = BlockToBytes(&block);
  if (bytes.empty()) {
    brova::log::Lvlf5("%s file not written: the block does not encode", prefix);
    return;
  }
  const uint32_t h = block.Head().Height;
  const std::string path = utils::GetRealPath(std::string(prefix) + std::to_string(h) +
                                              std::string(kExt));
  if (path.empty()) return;
  if (brova::Error err = utils::WriteFileAtomic(path, bytes, kFileMode)) {
    brova::log::Lvlf5("%s file for H_%d not written: %v", prefix, h, err);
    return;
  }
  // Runs only after the new file is in place, so a crash before or during the clean-up still
  // leaves a tip file to read. The file at the same height is the one just written and is spared.
  for (const lastFile& f : lastFiles(prefix)) {
    if (f.legacy || f.h != h) Remove(f.path);
  }
}

BlockPtr readLast(std::string_view prefix) {
  for (const lastFile& f : lastFiles(prefix)) {
    std::optional<Bytes> bytes = ReadWhole(f.path);
    if (!bytes || bytes->empty()) {
      brova::log::Warnf("%s cannot be read, skipped", f.path);
      continue;
    }
    // A damaged file does not end the search: the next one in the list, with a lower height or the
    // legacy name, gets its turn.
    if (BlockPtr b = DecodeHeld(f.path, *bytes)) return b;
  }
  return nullptr;
}

}  // namespace blockchain
