// The one buffered reader of standard input. Every prompt of the program (passphrases, the
// disclaimer question) takes its line through it, so piped input such as "yes\n" followed by
// a passphrase line is consumed line by line and nothing read ahead is lost between prompts.
//
// A LineReader has its own lock: lines may be asked for from any task, one at a time.
#pragma once

#include <mutex>
#include <string>

namespace pellan {

class LineReader {
 public:
  // Reads from `fd`, which the reader does not own or close.
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line up to and including its line feed; at the end of the input (or on a read
  // error) whatever was read before it, possibly nothing.
  std::string ReadLine();

 private:
  std::mutex mu_;
  const int fd_;
  std::string buffered_;  // read but not yet handed out; guarded by mu_
};

// The reader over the process's standard input.
LineReader& Stdin();

}  // namespace pellan
