#include "utils/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "brova/base/atomic_file.h"
#include "brova/base/hex.h"

namespace utils {

namespace {

constexpr size_t kHashChunk = 1 << 20;

// An open descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// Exactly n bytes at off, or false.
bool readAt(int fd, char* p, size_t n, int64_t off) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    off += got;
  }
  return true;
}

ProgBody bodyOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  const int64_t size = st.st_size;
  ProgBody r;
  r.body = size;
  if (size < static_cast<int64_t>(kSeedTail)) return r;
  char tail[kSeedTail];
  if (!readAt(fd, tail, kSeedTail, size - static_cast<int64_t>(kSeedTail))) return r;
  if (std::string_view(tail + 4, kSeedMagic.size()) != kSeedMagic) return r;
  const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(tail[i])); };
  const uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (n > kSeedTextMax || n > size - static_cast<int64_t>(kSeedTail)) return r;
  const int64_t body = size - static_cast<int64_t>(kSeedTail) - n;
  std::string seeds(n, '\0');
  if (n > 0 && !readAt(fd, seeds.data(), n, body)) return r;
  r.body = body;
  r.seeds = std::move(seeds);
  r.found = true;
  return r;
}

// The hex SHA-256 of the first n bytes of fd; "" when they cannot all be read.
std::string sha256Prefix(int fd, int64_t n) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<char> buf(kHashChunk);
  for (int64_t off = 0; off < n;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - off, kHashChunk));
    if (!readAt(fd, buf.data(), want, off)) return "";
    if (EVP_DigestUpdate(ctx.get(), buf.data(), want) != 1) return "";
    off += static_cast<int64_t>(want);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  return brova::HexEncode(brova::ByteView(md, len));
}

}  // namespace

ProgBody progBody(const std::string& path) {
  Fd f(path);
  if (f.fd < 0) return {};
  return bodyOf(f.fd);
}

std::string ProgSum(const std::string& path) {
  Fd f(path);
  if (f.fd < 0) return "";
  const ProgBody b = bodyOf(f.fd);
  if (b.body < 0) return "";
  // Without a trailer the body is the whole file: its plain SHA-256.
  return sha256Prefix(f.fd, b.body);
}

std::string_view cutSeeds(std::string_view seeds) {
  if (seeds.size() <= kSeedTextMax) return seeds;
  const size_t lf = seeds.substr(0, kSeedTextMax).rfind('\n');
  return lf == seeds.npos ? std::string_view() : seeds.substr(0, lf + 1);
}

ProgReader::ProgReader(int fd, int64_t body, std::string trailer)
    : fd_(fd), body_(body), trailer_(std::move(trailer)) {}

ProgReader::~ProgReader() { Close(); }

void ProgReader::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

brova::Result<size_t> ProgReader::Read(std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size() && pos_ < size()) {
    if (pos_ < body_) {
      if (fd_ < 0) return brova::Fail(brova::Error::New("read program: closed"));
      const size_t want = static_cast<size_t>(std::min<int64_t>(body_ - pos_, buf.size() - n));
      const ssize_t got = ::pread(fd_, buf.data() + n, want, pos_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return brova::Fail(brova::PathError("read", "program", errno));
      if (got == 0) return brova::Fail(brova::Error::New("read program: file shorter than its body"));
      n += static_cast<size_t>(got);
      pos_ += got;
      continue;
    }
    const size_t at = static_cast<size_t>(pos_ - body_);
    const size_t k = std::min(trailer_.size() - at, buf.size() - n);
    std::copy_n(trailer_.data() + at, k, buf.data() + n);
    n += k;
    pos_ += static_cast<int64_t>(k);
  }
  return n;
}

brova::Result<std::unique_ptr<ProgReader>> ProgWithSeeds(const std::string& path,
                                                         std::string_view seeds) {
  Fd f(path);
  if (f.fd < 0) return brova::Fail(brova::PathError("open", path, errno));
  const ProgBody b = bodyOf(f.fd);
  if (b.body < 0) return brova::Fail(brova::PathError("open", path, ENOENT));
  const std::string_view text = cutSeeds(seeds);
  std::string trailer(text);
  const auto n = static_cast<uint32_t>(text.size());
  for (int shift = 24; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>(n >> shift));
  trailer.append(kSeedMagic);
  return std::make_unique<ProgReader>(f.release(), b.body, std::move(trailer));
}

}  // namespace utils
