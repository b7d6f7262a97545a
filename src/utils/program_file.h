// The program file and the seed list a node appends to it when it hands the program out.
//
// A handed-out program is its released bytes (the body), then a seed list (at most 1 MiB of
// hosts, each ended by a line feed), the list's length as 4 big-endian bytes and the 14-byte
// magic "\0VIMO-SEEDS-1\0". The list never changes the program's identity: ProgSum hashes
// the body alone. A file whose last 18 bytes are not a sound tail is all body, never an error.
//
// Thread safety: no shared state; every function may be called from any task. A ProgReader
// belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace utils {

// The magic that ends a seed trailer, and the size of the length and magic together.
inline constexpr std::string_view kSeedMagic{"\0VIMO-SEEDS-1\0", 14};
inline constexpr size_t kSeedTail = 4 + kSeedMagic.size();  // 18
// The longest seed list a trailer holds.
inline constexpr size_t kSeedTextMax = 1 << 20;

struct ProgBody {
  int64_t body = -1;  // the body's length; -1 when the file cannot be opened or examined
  std::string seeds;  // the trailer's seed list
  bool found = false; // a sound trailer ends the file
};
ProgBody progBody(const std::string& path);

// The lower-case hex SHA-256 of the body; "" when the file cannot be read.
std::string ProgSum(const std::string& path);

// seeds cut to at most kSeedTextMax bytes, right after its last line feed within them (empty
// when they hold none).
std::string_view cutSeeds(std::string_view seeds);

// The program's body followed by a fresh trailer; closing it (or destroying it) closes the
// file.
class ProgReader {
 public:
  ProgReader(int fd, int64_t body, std::string trailer);
  ~ProgReader();
  ProgReader(const ProgReader&) = delete;
  ProgReader& operator=(const ProgReader&) = delete;

  // Up to buf.size() bytes into buf: the count, 0 at the end; an error when the file cannot
  // be read or has become shorter than its body.
  brova::Result<size_t> Read(std::span<char> buf);
  void Close();
  // The whole stream's length: body + seed list + 18.
  int64_t size() const { return body_ + static_cast<int64_t>(trailer_.size()); }

 private:
  int fd_;  // -1 once closed
  const int64_t body_;
  const std::string trailer_;  // the seed list, its length and the magic
  int64_t pos_ = 0;
};

// The program at path with `seeds` (cut as cutSeeds) as its trailer, any old trailer left
// out. Fails with the system's "no such file" when the file cannot be examined, else with
// the open's error.
brova::Result<std::unique_ptr<ProgReader>> ProgWithSeeds(const std::string& path,
                                                         std::string_view seeds);

}  // namespace utils
