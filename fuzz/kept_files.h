// What the kept store's harnesses share: a home of their own, the check of one snapshot and
// journal through keptLoad, and the seeds.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "harness.h"
#include "service/payload/kept_store.h"

namespace vimo_fuzz {

// The store's two files in the harness's home, named once: the home is set once, before the
// first input, and building a path reads the environment and cleans the path each time.
struct KeptFiles {
  std::string snapshot;
  std::string journal;
};

inline const KeptFiles& KeptPaths() {
  static const KeptFiles files{service::KeptStore::keptPath(),
                               service::KeptStore::keptJournalPath()};
  return files;
}

inline void KeptRemove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Wrong("cannot remove a store file", path + ": " + std::strerror(errno));
  }
}

// The snapshot file's bytes; none when there is no file. Read through a small buffer: a large
// stack frame costs the sanitizer's shadow of it on every call.
inline std::optional<std::string> KeptSnapshotText() {
  const int fd = ::open(KeptPaths().snapshot.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    Wrong("cannot read the snapshot", std::strerror(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Wrong("cannot read the snapshot", std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Loads the store from its files and saves it: the snapshot written (none when the store was
// empty and its files went). Checks what it loaded on the way.
inline std::optional<std::string> KeptRound() {
  brova::TestClock clock;
  service::KeptStore store(clock);
  store.keptLoad();
  const service::KeptStore::View v = store.view();
  std::set<std::string> keys;
  for (const service::keptChunk& c : v.chunks) {
    if (!c.P) Wrong("a chunk without a payload was kept");
    if (!keys.insert(c.key()).second) Wrong("two chunks of one key", c.key());
    if (c.Seq > v.seq) Wrong("a chunk numbered above the store's sequence");
  }
  auto lock = store.lock();
  store.keptSave();
  // Its lines are in the snapshot now.
  KeptRemove(KeptPaths().journal);
  return KeptSnapshotText();
}

// Makes a fresh folder the program's home (before any thread starts): in memory where the
// machine has it, since every input writes, syncs and removes its files (on a disk that was
// most of an input's time); removed as the process ends. A store of no files saves none.
inline void KeptHome() {
  ::setenv("ZORVANE_HOME", ScratchDir("kept").c_str(), 1);
  KeptRemove(KeptPaths().snapshot);
  KeptRemove(KeptPaths().journal);
  if (const std::optional<std::string> saved = KeptRound()) {
    Wrong("a home without store files saved a store", *saved);
  }
}

// Writes one of the store's files; no text leaves none. Every input starts without either.
inline void KeptPut(const std::string& path, std::string_view text) {
  if (text.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Wrong("cannot write a store file", path + ": " + std::strerror(errno));
  const size_t done = WriteSome(fd, AsBytes(text));
  ::close(fd);
  if (done != text.size()) Wrong("cannot write a store file", path);
}

// Loads the snapshot and journal and saves the store; loaded and saved again, the snapshot is
// the same bytes. A store saved empty left no files, and a home without them saves none
// (KeptHome checks it once), so only a written snapshot is loaded again. Both files go.
inline void KeptCheck(std::string_view snapshot, std::string_view journal) {
  KeptPut(KeptPaths().snapshot, snapshot);
  KeptPut(KeptPaths().journal, journal);
  const std::optional<std::string> once = KeptRound();
  if (!once) return;
  const std::string twice = KeptRound().value_or("");
  if (*once != twice) Wrong("the saved store reloads otherwise", *once + "\n---\n" + twice);
  KeptRemove(KeptPaths().snapshot);
}

// A chunk at h whose transaction was itself replayed from 3#1 (hash bytes all 1).
inline std::string KeptChunkJSON(uint32_t h, uint64_t seq, std::string_view prev = "") {
  std::string ones;
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    ones += i == 0 ? "1" : ",1";
    hex += "01";
  }
  return brova::Sprintf(
      R"({"from_h":%d,"hash":"%s","seq":%d,"payload":{"height":%d,"nodes":[{"id":"n%d"}],)"
      R"("attrs":[1],"txs":[{"From":"a","To":"b","Balance":%d}],)"
      R"("replay":[{"kind":1,"i":0,"from_h":3,"ord":1,"hash":[%s]}]},"want":["3:1:%s"],"prev":"%s"})",
      h, std::string(64, static_cast<char>('a' + h % 6)), seq, h - 1, h, h, ones, hex, prev);
}

inline std::vector<std::pair<std::string, std::string>> KeptSnapshotSeeds() {
  const std::string items = "[" + KeptChunkJSON(5, 2) + "," + KeptChunkJSON(4, 1, std::string(64, 'e')) + "]";
  return {
      {"two_chunks", R"({"v":3,"seq":2,"items":)" + items +
                         R"(,"hist":{"4":")" + std::string(64, 'e') + R"(","5":")" +
                         std::string(64, 'f') + R"("},"ids":{"3:1:)" + std::string(64, '1') +
                         R"(":7}})"},
      {"empty", R"({"v":3,"seq":9,"items":null})"},
      {"old", R"({"v":2,"seq":1,"items":[]})"},
      {"same_key", R"({"v":3,"seq":1,"items":[)" + KeptChunkJSON(5, 3) + "," + KeptChunkJSON(5, 1) + "]}"},
  };
}

inline std::vector<std::pair<std::string, std::string>> KeptJournalSeeds() {
  return {
      {"lines", R"({"items":[)" + KeptChunkJSON(5, 1) + R"(],"hist":{"5":")" +
                    std::string(64, 'f') + "\"}}\n" + R"({"place":{"3:1:x":9},"drop":["5:)" +
                    std::string(64, 'f') + "\"]}\n" + R"({"unplace":["3:1:x"]})" + "\n"},
      {"want", R"({"items":[)" + KeptChunkJSON(6, 0) + "]}\nnot json\n" +
                   R"({"want":{"6:)" + std::string(64, 'a') + R"(":["k"],"9:z":["q"]}})"},
      {"no_newline", R"({"items":[)" + KeptChunkJSON(7, 4) + "]}"},
  };
}

}  // namespace vimo_fuzz
