// The line read of the text protocols over a buffered reader fed in chunks: lines that fit,
// the one byte too many, the end of the stream inside a line, and what stays buffered for a
// reader that goes on with the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "brova/network/line_reader.h"
#include "brova/network/tcp_errors.h"

namespace {

using brova::network::BufReader;
using brova::network::readLine;

// A source that hands out its chunks one per read (cut to the span), then ErrEOF.
BufReader::Source Chunks(std::vector<std::string> chunks) {
  auto left = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [left](std::span<uint8_t> out) -> brova::Result<size_t> {
    if (left->empty()) return brova::Fail(brova::network::ErrEOF);
    std::string& c = left->front();
    const size_t n = std::min(out.size(), c.size());
    std::memcpy(out.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) left->pop_front();
    return n;
  };
}

TEST(ReadLine, LinesAndErrors) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // read in order before the last result
    std::string err;                 // the last read's error
  };
  const std::string fits(63, 'a');
  for (const Case& c : std::vector<Case>{
           {"two in one chunk", 64, {"OK\nGO\n"}, {"OK\n", "GO\n"}, "EOF"},
           {"one over chunks", 64, {"WA", "IT x", " 1\n"}, {"WAIT x 1\n"}, "EOF"},
           {"exactly the buffer", 64, {fits + "\n"}, {fits + "\n"}, "EOF"},
           {"one byte over", 64, {fits + "a\n"}, {}, "line longer than its reader's buffer"},
           {"over, across reads", 64, {fits, "aa", "\n"}, {}, "line longer than its reader's buffer"},
           {"end inside a line", 64, {"OK\nGO"}, {"OK\n"}, "EOF"},
           {"empty lines", 4, {"\n\n\r\n"}, {"\n", "\n", "\r\n"}, "EOF"},
       }) {
    SCOPED_TRACE(c.name);
    BufReader r(Chunks(c.chunks), c.size);
    for (const std::string& want : c.lines) {
      brova::Result<std::string> got = readLine(r);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, want);
    }
    brova::Result<std::string> last = readLine(r);
    ASSERT_FALSE(last) << *last;
    EXPECT_EQ(last.error().Message(), c.err);
    if (c.err == "EOF") {
      EXPECT_TRUE(brova::Is(last.error(), brova::network::ErrEOF));
    } else {
      EXPECT_TRUE(brova::Is(last.error(), brova::network::ErrLineTooLong));
    }
  }
}

TEST(ReadLine, WhatFollowsALineStaysForTheNextReader) {
  // The bytes behind "GO\n" arrive in the same chunk and in a later one; a plain read after
  // the line gets them all, in order.
  BufReader r(Chunks({"OK\nGO\nhel", "lo"}), 64);
  ASSERT_EQ(*readLine(r), "OK\n");
  ASSERT_EQ(*readLine(r), "GO\n");
  EXPECT_EQ(std::string(r.Buffered().begin(), r.Buffered().end()), "hel");
  std::string rest;
  std::array<uint8_t, 16> buf{};
  for (brova::Result<size_t> n = r.Read(buf); n; n = r.Read(buf)) {
    rest.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(rest, "hello");
}

}  // namespace
