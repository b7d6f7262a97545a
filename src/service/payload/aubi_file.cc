/*
 * Keeps records back to back in one file, encoded by aubiPut and decoded by aubiParse. An append
 * adds bytes at the end, while a trim reads the whole file, filters it by height and replaces it.
 * Both hold mu_ across their file work, so an append cannot land between a trim's read and its
 * rewrite and be lost.
 */
#include "service/payload/aubi_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "brova/base/atomic_file.h"

namespace service {

namespace {

brova::ByteView view(const std::string& s) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Loops because write may take fewer bytes than asked. An interrupted call is repeated; another
// error or a zero result ends the loop with the rest unwritten.
void writeAll(int fd, const brova::Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void AubiFile::append(const AUBIRecord& r) {
  brova::Bytes rec;
  aubiPut(rec, r);
  std::lock_guard lock(mu_);
  if (!mended_) {
    mended_ = true;
    if (const std::optional<std::string> all = brova::ReadAll(path_)) {
      // With a complete record of 20 bytes followed by 5 bytes of a torn one, whole is 20 and the
      // file is cut from 25 to 20.
      const size_t whole = aubiComplete(view(*all));
      if (whole < all->size()) (void)::truncate(path_.c_str(), static_cast<off_t>(whole));
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, rec);
  ::close(fd);
}

void AubiFile::keepFrom(uint32_t from) {
  std::lock_guard lock(mu_);
  const std::optional<std::string> all = brova::ReadAll(path_);
  if (!all) return;
  const std::vector<AUBIRecord> recs = aubiParse(view(*all));
  brova::Bytes kept;
  size_t left = 0;
  for (const AUBIRecord& r : recs) {
    if (r.H < from) continue;
    aubiPut(kept, r);
    ++left;
  }
  if (left == recs.size()) return;
  if (left == 0 && !keepEmpty_) {
    (void)::unlink(path_.c_str());
    return;
  }
  (void)brova::WriteFileAtomic(path_, kept, 0600);
}

std::vector<AUBIRecord> AubiFile::read() const {
  std::lock_guard lock(mu_);
  const std::optional<std::string> all = brova::ReadAll(path_);
  if (!all) return {};
  return aubiParse(view(*all));
}

uint64_t AubiFile::size() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace service
