// One file of first-seen records (aubi.col or wonhdr.col): appends, the trim to recent
// heights, and the read back.
//
// A crash in the middle of an append leaves a torn record through which every later record
// would be read; so the first append of a run cuts the file back to its last complete record.
// A trim that drops nothing leaves the file as it is (tail included); one that drops something
// rewrites it crash-safe (flushed, renamed, folder flushed; mode 0600) without the tail.
//
// Thread safety: every member takes the file's own lock; callable from any task.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/payload/aubi_record.h"

namespace service {

class AubiFile {
 public:
  // keepEmpty: a trim that leaves nothing writes an empty file instead of deleting it, and a
  // file that cannot be read is left alone.
  AubiFile(std::string path, bool keepEmpty) : path_(std::move(path)), keepEmpty_(keepEmpty) {}

  // Appends one record (create, append, mode 0600); a file that does not open is passed over.
  void append(const AUBIRecord& r);
  // Keeps only the records with H >= from.
  void keepFrom(uint32_t from);
  // The complete records; none when the file cannot be read.
  std::vector<AUBIRecord> read() const;
  // The file's size in bytes; 0 when missing.
  uint64_t size() const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const bool keepEmpty_;
  mutable std::mutex mu_;
  bool mended_ = false;  // guarded by mu_: the torn tail was looked for in this run
};

}  // namespace service
