// BLAKE2b with its whole parameter block, and BLAKE2Xb, the extendable-output function built
// on it. Libraries offer BLAKE2b with a key, a salt and a personalisation only; the XOF needs
// fanout, depth, leaf and inner lengths and the node offset too, so the core lives here.
//
// Objects hold their own state and are not shared between tasks; distinct objects may be used
// from any number of tasks at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "brova/base/kinds.h"

namespace api {

// BLAKE2b-512 at most; the parameters of RFC 7693's block that the tree modes use.
class Blake2b {
 public:
  static constexpr size_t kBlockSize = 128;
  static constexpr size_t kMaxDigest = 64;
  static constexpr size_t kMaxKey = 64;

  struct Params {
    uint8_t digest_length = 64;  // 1..64
    uint8_t fanout = 1;
    uint8_t depth = 1;
    uint32_t leaf_length = 0;
    uint64_t node_offset = 0;
    uint8_t node_depth = 0;
    uint8_t inner_length = 0;
  };

  // `key` is at most 64 bytes; its length goes into the parameter block.
  Blake2b(const Params& params, brova::ByteView key);
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void Update(brova::ByteView data);
  // Writes the digest (digest_length bytes) into `out`, which must hold that many.
  void Final(std::span<uint8_t> out);

 private:
  void Compress(const uint8_t* block, bool last);

  std::array<uint64_t, 8> h_{};
  uint64_t t0_ = 0, t1_ = 0;
  std::array<uint8_t, kBlockSize> buf_{};
  size_t buf_len_ = 0;
  size_t digest_length_ = 64;
};

// BLAKE2Xb with the output length left open (XOF length 0xFFFFFFFF): a stream read in any
// pieces gives the same bytes as one read of their total.
class Blake2Xb {
 public:
  // A seed longer than 64 bytes: its first 64 bytes are the key, the rest the first input;
  // a shorter one is the key alone.
  explicit Blake2Xb(brova::ByteView seed);
  ~Blake2Xb();
  Blake2Xb(const Blake2Xb&) = delete;
  Blake2Xb& operator=(const Blake2Xb&) = delete;

  // The next out.size() bytes of the stream.
  void Read(std::span<uint8_t> out);

 private:
  void NextBlock();

  std::array<uint8_t, 64> root_{};
  std::array<uint8_t, 64> block_{};
  size_t used_ = 64;  // bytes of block_ already handed out
  uint64_t index_ = 0;
};

}  // namespace api
