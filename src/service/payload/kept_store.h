// The store of kept popped records: the user records (rows with their attributes,
// transactions, names) of every block a fork switch or a rollback popped, one chunk per block,
// kept across restarts so that the organizer can write them back into later payloads
// (kept_replay.h). Accepted blocks that carry replayed records tell the store which origins
// are on the chain again; a chunk goes once all of its written-back records are there.
//
// Three files in the home folder, all 0600: the snapshot "popped-user.json", the journal
// "popped-user.journal" (one change a line, flushed per line, emptied by every snapshot) and
// the evidence "popped-omitted.jsonl" of records not written back, which only grows.
//
// Only a node with a chain database keeps records: keptLoad turns the store on; before that
// every hook is a no-op and no file is touched.
//
// Thread safety: one mutex guards the whole store. notePopped and noteAccepted run while the
// chain holds its write lock and call nothing of the chain; members named ...Locked expect
// the caller to hold lock(); keptOmitAppend takes no lock. keptLoad and keptAnchor run at
// start, before the pop hook is live.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/clock.h"
#include "brova/base/json.h"
#include "brova/base/record.h"

namespace service {

// The records of one popped block.
struct keptChunk {
  uint32_t FromH = 0;
  std::string Hash;  // 64 hex digits of the header hash in stored order
  uint64_t Seq = 0;
  std::shared_ptr<blockchain::Payload> P;
  std::vector<std::string> Want;  // identity keys last written back from this chunk
  std::string Prev;

  BROVA_RECORD(keptChunk, "service.keptChunk",
               BROVA_FIELD(FromH, "from_h"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(Seq, "seq"),
               BROVA_FIELD(P, "payload"),
               BROVA_FIELD(Want, "want", brova::kOmitEmpty),
               BROVA_FIELD(Prev, "prev", brova::kOmitEmpty));

  std::string key() const;
};

// The whole snapshot file.
struct keptSnap {
  int64_t V = 0;
  uint64_t Seq = 0;
  std::optional<std::vector<keptChunk>> Items;  // null when there is none
  std::map<uint32_t, std::string> Hist;
  std::map<std::string, uint32_t> Ids;

  BROVA_RECORD(keptSnap, "service.keptSnap",
               BROVA_FIELD(V, "v"),
               BROVA_FIELD(Seq, "seq"),
               BROVA_FIELD(Items, "items"),
               BROVA_FIELD(Hist, "hist", brova::kOmitEmpty),
               BROVA_FIELD(Ids, "ids", brova::kOmitEmpty));
};

// One journal line.
struct keptRec {
  std::vector<keptChunk> Items;
  std::map<uint32_t, std::string> Hist;
  std::vector<std::string> Drop;
  std::map<std::string, uint32_t> Place;
  std::vector<std::string> Unplace;
  std::map<std::string, std::vector<std::string>> Want;

  BROVA_RECORD(keptRec, "service.keptRec",
               BROVA_FIELD(Items, "items", brova::kOmitEmpty),
               BROVA_FIELD(Hist, "hist", brova::kOmitEmpty),
               BROVA_FIELD(Drop, "drop", brova::kOmitEmpty),
               BROVA_FIELD(Place, "place", brova::kOmitEmpty),
               BROVA_FIELD(Unplace, "unplace", brova::kOmitEmpty),
               BROVA_FIELD(Want, "want", brova::kOmitEmpty));
};

// One evidence line: a kept record that was not written back, and why.
struct keptOmit {
  uint32_t FromH = 0;
  std::string Hash;
  std::string Kind;  // "node", "tx" or "name"
  brova::json::RawJSON Rec;
  std::string Why;

  BROVA_RECORD(keptOmit, "service.keptOmit",
               BROVA_FIELD(FromH, "from_h"),
               BROVA_FIELD(Hash, "hash"),
               BROVA_FIELD(Kind, "kind"),
               BROVA_FIELD(Rec, "rec"),
               BROVA_FIELD(Why, "why"));
};

inline constexpr std::string_view kKeptFile = "popped-user.json";
inline constexpr std::string_view kKeptJournalFile = "popped-user.journal";
inline constexpr std::string_view kKeptOmitFile = "popped-omitted.jsonl";
inline constexpr int kKeptJournalLines = 4096;
inline constexpr size_t kKeptMaxIds = 65536;
inline constexpr size_t kKeptMaxLine = size_t{1} << 20;
inline constexpr int64_t kKeptVersion = 3;

// "%d:%s": height and hash text.
std::string chunkKey(uint32_t h, std::string_view hash);
// "%d:%d:%x": origin height, ordinal, origin hash.
std::string identKey(const blockchain::ReplayPos& pos);
// Rows + transactions + names; 0 for none.
size_t keptTotal(const blockchain::Payload* p);
// The copy a chunk keeps: the height, the user records, the replay list and the hist.
std::shared_ptr<blockchain::Payload> replayContent(const blockchain::Payload& p);
// The length of the value's JSON encoding.
template <class T>
size_t payloadSize(const T& v) {
  return brova::json::Encode(v).size();
}
// The origin of every record of the chunk: rows, then transactions, then names. A record that
// was itself replayed keeps the origin its popped block named.
std::vector<blockchain::ReplayRef> chunkRefs(const keptChunk& ch);
// The hex text of a hash as the store writes it (stored byte order).
std::string hashText(const common::Hash& h);

class KeptStore {
 public:
  using Chunk = std::shared_ptr<keptChunk>;

  // `clock` names the set-aside files; it outlives the store.
  explicit KeptStore(const brova::Clock& clock) : clock_(clock) {}
  ~KeptStore();
  KeptStore(const KeptStore&) = delete;
  KeptStore& operator=(const KeptStore&) = delete;

  // The chain's pop hook: keeps the block's user records as a chunk.
  void notePopped(const blockchain::BlockPtr& b);
  // First on each appended block: its replay references are placed, covered chunks dropped.
  void noteAccepted(const blockchain::BlockPtr& b);
  // At start: the snapshot, then the journal's lines. Turns the store on.
  void keptLoad();
  // At start: sets the whole store aside when a chunk does not hang on this chain; `ours(h)`
  // is the hash text of this chain's block at h, "" when there is none.
  void keptAnchor(const std::function<std::string(uint32_t h)>& ours);

  // Whether this node keeps records (keptLoad ran).
  bool on() const { return on_.load(); }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  Chunk keptFindLocked(std::string_view key) const;
  bool keptPushLocked(const Chunk& ch);
  void keptDropLocked(std::string_view key);
  std::vector<Chunk> keptSortedLocked() const;
  void keptPruneIdsLocked();
  void keptJournalAppendLocked(const keptRec& rec);
  void keptSave();
  // Appends one evidence line; `recJSON` is the record's own JSON.
  void keptOmitAppend(const keptChunk* ch, std::string_view kind, std::string_view recJSON,
                      std::string_view why);

  size_t chunksLocked() const { return ch_.size(); }
  const std::map<std::string, uint32_t>& idsLocked() const { return ids_; }
  std::map<std::string, uint32_t>& idsLockedMut() { return ids_; }

  // The store as it stands (copies), for checks and tests.
  struct View {
    std::vector<keptChunk> chunks;  // sorted
    uint64_t seq = 0;
    std::map<uint32_t, std::string> hist;
    std::map<std::string, uint32_t> ids;
  };
  View view();

  static std::string keptPath();
  static std::string keptJournalPath();
  static std::string keptOmitPath();

 private:
  void closeJournalLocked();

  const brova::Clock& clock_;
  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::vector<Chunk> ch_;                  // guarded by mu_
  uint64_t seq_ = 0;                       // guarded by mu_
  std::map<uint32_t, std::string> hist_;   // guarded by mu_
  std::map<std::string, uint32_t> ids_;    // guarded by mu_
  int j_ = -1;                             // guarded by mu_: the journal, open for appending
  int jLines_ = 0;                         // guarded by mu_
};

}  // namespace service
