// The local state database: small pieces of node state that must outlive a restart but do
// not belong to the chain (a client's wallet summary, mute times, QR cards, the times of
// accepted owner commands ...), JSON values under text keys in named buckets of one store
// file, local.db in the data directory.
//
// Nothing here fails its caller: a file that another process holds, that is damaged or that
// makes the store fail is logged, set aside when it can be, and the node goes on without it;
// writes then do nothing and reads answer "not found". Commits are durable: the "ownlast"
// bucket guards owner commands against replay, and a lost commit would reopen one.
//
// Thread safety: the mutex guards only the handle (open, drop); the store's transactions
// serialise writers and let readers run beside them. Every operation may come from any task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/json.h"
#include "kv/kv.h"

namespace service {

// The store file of the local state database in the data directory.
std::string localDBPath();

// True for a store error that reports a damaged file.
bool IsDamage(const brova::Error& err);

class LocalDB {
 public:
  using Keep = std::function<bool(std::string_view key, kv::ByteView value)>;

  // The database at `path`; nothing is opened before the first operation.
  explicit LocalDB(std::string path, const brova::Clock& clock = brova::SystemClock());
  LocalDB(const LocalDB&) = delete;
  LocalDB& operator=(const LocalDB&) = delete;
  ~LocalDB();

  // The open handle, opening the file when there is none; nullptr when it cannot be used.
  std::shared_ptr<kv::DB> localDB();

  // Stores key -> JSON of value in the bucket (made when missing); true when it was committed.
  template <class T>
  bool ldPut(std::string_view bucket, std::string_view key, const T& value) {
    return PutJSON(bucket, key, brova::json::Encode(value));
  }
  // Decodes the stored JSON into out; false when there is no database, bucket or key, or the
  // value does not decode into out (which then keeps its value).
  template <class T>
  bool ldGet(std::string_view bucket, std::string_view key, T& out) {
    std::optional<std::string> text = GetJSON(bucket, key);
    return text && !brova::json::DecodeInto(*text, out);
  }
  void ldDel(std::string_view bucket, std::string_view key);
  // Walks the bucket in key order in one write transaction and deletes, after the walk, each
  // entry for which keep answers false. keep must not use this database.
  void ldEach(std::string_view bucket, const Keep& keep);

  // The stored JSON text itself.
  bool PutJSON(std::string_view bucket, std::string_view key, std::string_view json);
  std::optional<std::string> GetJSON(std::string_view bucket, std::string_view key);

  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<kv::DB> openLocal();
  brova::Result<std::shared_ptr<kv::DB>> tryOpenLocal();
  bool moveAside(const brova::Error& why);
  // Runs op on the handle; a store that panicked (threw) or reported damage is dropped and
  // its file set aside, and `fallback` answered.
  template <class R, class Op>
  R guarded(R fallback, Op&& op);
  void drop(const std::shared_ptr<kv::DB>& db, const brova::Error& why);
  template <class Body>
  brova::Error RunTx(kv::DB& db, bool write, brova::Error& damage, Body&& body);

  const std::string path_;
  const brova::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<kv::DB> db_;  // guarded by mu_
};

}  // namespace service
