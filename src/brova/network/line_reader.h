// A buffered reader over a byte source, and the line read of the text protocols on top of
// it (the release server's HTTP lines, the cloud relay's lines). The buffer's size bounds a
// line: a line that does not fit is refused, never grown into.
//
// Thread safety: a BufReader belongs to one reading task at a time; it holds no lock. The
// source is called on the reading task.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace brova::network {

// "line longer than its reader's buffer"
extern const Error ErrLineTooLong;

class BufReader {
 public:
  // Reads some bytes into the span (at least one), or fails; the end of the stream is an
  // error too (ErrEOF as the transport gives it).
  using Source = std::function<Result<size_t>(std::span<uint8_t>)>;

  // A buffer of `size` bytes (at least 1).
  BufReader(Source source, size_t size);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Buffered bytes first; only with none buffered does it call the source, reading into the
  // caller's span directly when that is at least as large as the buffer.
  Result<size_t> Read(std::span<uint8_t> out);
  // Bytes read ahead and not yet taken.
  ByteView Buffered() const { return ByteView(buf_.data() + pos_, end_ - pos_); }
  // Drops the first n buffered bytes (n at most Buffered().size()).
  void Discard(size_t n) { pos_ += n; }
  size_t Size() const { return buf_.size(); }

 private:
  friend Result<std::string> readLine(BufReader& r);
  Source source_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// One line up to and including its "\n" (callers trim). ErrLineTooLong when the line does not
// fit into the reader's buffer; any other failure, also the end of the stream before a line
// feed, as the source gave it. A partial line is dropped.
Result<std::string> readLine(BufReader& r);

}  // namespace brova::network
