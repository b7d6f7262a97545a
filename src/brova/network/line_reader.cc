/*
 * Serves byte reads and line reads from one fixed buffer, refilled from a source callback. Unread
 * bytes lie between pos_ and end_, so both kinds of read can alternate on one stream without
 * losing data.
 */
#include "brova/network/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "brova/network/tcp_errors.h"

namespace brova::network {

const Error ErrLineTooLong = Error::New("line longer than its reader's buffer");

BufReader::BufReader(Source source, size_t size)
    : source_(std::move(source)), buf_(std::max<size_t>(size, 1)) {}

Result<size_t> BufReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // A large read gains nothing from the copy.
    if (out.size() >= buf_.size()) return source_(out);
    Result<size_t> n = source_(std::span<uint8_t>(buf_));
    if (!n) return n;
    end_ = *n;
  }
  // May return less than asked: with 10 bytes buffered, a request for 20 gets 10 without calling
  // the source.
  const size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> readLine(BufReader& r) {
  // Marks where the search resumes, so bytes already checked are not scanned again after a refill.
  size_t scanned = r.pos_;
  for (;;) {
    const auto* from = r.buf_.data() + scanned;
    const auto* lf = static_cast<const uint8_t*>(std::memchr(from, '\n', r.end_ - scanned));
    if (lf != nullptr) {
      const size_t stop = static_cast<size_t>(lf - r.buf_.data()) + 1;
      std::string line(reinterpret_cast<const char*>(r.buf_.data() + r.pos_), stop - r.pos_);
      r.pos_ = stop;
      return line;
    }
    // Tested after the search, so with a buffer of 8 a line of 8 bytes including its line feed
    // still fits.
    if (r.end_ - r.pos_ == r.buf_.size()) {
      // The buffer's worth is dropped with the refusal, as the line cannot be used.
      r.pos_ = r.end_;
      return Fail(ErrLineTooLong);
    }
    // Moves the unread bytes to the front to make room: pos_ 3 and end_ 8 become 0 and 5. scanned
    // is set afterwards because the offsets shift.
    if (r.pos_ > 0) {
      std::memmove(r.buf_.data(), r.buf_.data() + r.pos_, r.end_ - r.pos_);
      r.end_ -= r.pos_;
      r.pos_ = 0;
    }
    scanned = r.end_;
    Result<size_t> n = r.source_(std::span<uint8_t>(r.buf_.data() + r.end_, r.buf_.size() - r.end_));
    if (!n || *n == 0) {
      r.pos_ = r.end_ = 0;
      return Fail(n ? ErrEOF : n.error());
    }
    r.end_ += *n;
  }
}

}  // namespace brova::network
