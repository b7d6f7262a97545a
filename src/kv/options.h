// How a store file is opened.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "brova/base/kinds.h"

namespace kv {

struct Options {
  // Permission bits of the store file (and of its lock file) when they are created.
  uint32_t mode = 0600;
  // How long to wait for another process to let go of the file; zero waits for ever.
  brova::Duration timeout = std::chrono::seconds(5);
  // Open for reading only; other read-only openers may share the file.
  bool read_only = false;
  // With read_only: no reader table (LMDB's lock file is neither opened nor mapped), so an
  // open maps one file instead of two. Sound only while nothing writes the file: the shared file lock
  // keeps other processes' writers out, and the caller must make sure that this process opens
  // the file nowhere else meanwhile.
  bool without_readers = false;
  // The first size of the memory map; it doubles whenever a write fills it.
  size_t initial_map_size = size_t{16} << 20;
  // The most buckets (top-level and nested together) one file can hold.
  unsigned max_buckets = 256;
};

}  // namespace kv
