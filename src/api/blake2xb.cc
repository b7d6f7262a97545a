/*
 * Stretches a seed into a byte stream of open length with BLAKE2Xb, on top of a BLAKE2b written
 * out here because its whole parameter block must be set. The seed is hashed once into a root;
 * each output block is then a separate hash of that root, told apart by its index in the node
 * offset. Read hands out the current block and asks for the next when it is used up. A Blake2b
 * object takes any number of Update calls and then one Final, which uses up its state.
 */
#include "api/blake2xb.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace api {
namespace {

constexpr std::array<uint64_t, 8> kIV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The order in which each of the twelve rounds takes the message words; the last two rows repeat
// the first two.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// The XOF length in the upper half of the node offset: "not known in advance".
constexpr uint64_t kOpenLength = 0xFFFFFFFFULL << 32;

// Little-endian whatever the host's byte order: the bytes 01 02 followed by zeros give 0x0201.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// `n` must lie in 1 to 63, as a shift by 64 is undefined; the calls here use 16, 24, 32 and 63.
uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

// Lengths out of range are not refused: a digest length of 0 becomes 1, and a key beyond kMaxKey
// is cut.
Blake2b::Blake2b(const Params& params, brova::ByteView key)
    : digest_length_(std::clamp<size_t>(params.digest_length, 1, kMaxDigest)) {
  const size_t key_length = std::min(key.size(), kMaxKey);
  // The parameter block of RFC 7693 section 2.5, read as eight little-endian words.
  uint8_t block[64] = {};
  // The length is mixed into the starting state, so a shorter digest is not the beginning of a
  // longer one.
  block[0] = static_cast<uint8_t>(digest_length_);
  block[1] = static_cast<uint8_t>(key_length);
  block[2] = params.fanout;
  block[3] = params.depth;
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(params.leaf_length >> (8 * i));
  Store64(block + 8, params.node_offset);
  block[16] = params.node_depth;
  block[17] = params.inner_length;
  for (size_t i = 0; i < 8; ++i) h_[i] = kIV[i] ^ Load64(block + 8 * i);
  // Without a key the buffer stays empty. With a key and no data, Final compresses the key block
  // as the last one.
  if (key_length > 0) {
    std::copy_n(key.begin(), key_length, buf_.begin());
    buf_len_ = kBlockSize;  // the padded key is the first block
  }
}

Blake2b::~Blake2b() {
  // State and buffer can hold key material. sodium_memzero is not optimized away, as a plain
  // memset before the end of an object's life may be.
  sodium_memzero(h_.data(), sizeof h_);
  sodium_memzero(buf_.data(), buf_.size());
}

void Blake2b::Compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIV[i];
  v[12] ^= t0_;
  v[13] ^= t1_;
  // Sets the last block apart, so that it mixes differently from the same bytes in the middle of a
  // message.
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 63);
  };
  // Each round mixes the four columns of the 4 by 4 state, then its four diagonals.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::Update(brova::ByteView data) {
  size_t pos = 0;
  while (pos < data.size()) {
    // A full buffer is compressed only once more input follows: the last block is final's.
    if (buf_len_ == kBlockSize) {
      t0_ += kBlockSize;
      // After the addition t0_ can be below kBlockSize only if it wrapped, so the carry goes to
      // the upper word.
      if (t0_ < kBlockSize) ++t1_;
      Compress(buf_.data(), false);
      buf_len_ = 0;
    }
    const size_t take = std::min(kBlockSize - buf_len_, data.size() - pos);
    std::memcpy(buf_.data() + buf_len_, data.data() + pos, take);
    buf_len_ += take;
    pos += take;
  }
}

void Blake2b::Final(std::span<uint8_t> out) {
  // Counts the bytes really buffered and not the zeros filled in below: a message of 3 bytes
  // without a key ends with a counter of 3.
  t0_ += buf_len_;
  if (t0_ < buf_len_) ++t1_;
  std::fill(buf_.begin() + static_cast<ptrdiff_t>(buf_len_), buf_.end(), 0);
  Compress(buf_.data(), true);
  uint8_t digest[64];
  for (int i = 0; i < 8; ++i) Store64(digest + 8 * i, h_[i]);
  // A shorter `out` gets the front of the digest; in a longer one the bytes past the digest stay
  // untouched.
  std::copy_n(digest, std::min(out.size(), digest_length_), out.begin());
  sodium_memzero(digest, sizeof digest);
}

Blake2Xb::Blake2Xb(brova::ByteView seed) {
  // The front of the seed, up to kMaxKey bytes, is the key and the remainder is the message, so a
  // long seed counts in full.
  const size_t key_length = std::min(seed.size(), Blake2b::kMaxKey);
  Blake2b::Params root;
  root.node_offset = kOpenLength;
  Blake2b h(root, seed.first(key_length));
  h.Update(seed.subspan(key_length));
  h.Final(root_);
}

Blake2Xb::~Blake2Xb() {
  sodium_memzero(root_.data(), root_.size());
  sodium_memzero(block_.data(), block_.size());
}

void Blake2Xb::NextBlock() {
  Blake2b::Params p;
  p.fanout = 0;
  p.depth = 0;
  p.leaf_length = 64;
  // The mask keeps the index in the lower half, clear of the length mark above it. Blocks 0 and 1
  // differ in nothing else, yet give unrelated bytes.
  p.node_offset = kOpenLength + (index_ & 0xFFFFFFFFULL);
  p.inner_length = 64;
  Blake2b h(p, {});
  h.Update(root_);
  h.Final(block_);
  ++index_;
  used_ = 0;
}

void Blake2Xb::Read(std::span<uint8_t> out) {
  size_t pos = 0;
  while (pos < out.size()) {
    // Bytes left in a block serve the next call, so reading 10 and then 20 bytes gives the same
    // stream as reading 30 at once.
    if (used_ == block_.size()) NextBlock();
    const size_t take = std::min(block_.size() - used_, out.size() - pos);
    std::memcpy(out.data() + pos, block_.data() + used_, take);
    used_ += take;
    pos += take;
  }
}

}  // namespace api
