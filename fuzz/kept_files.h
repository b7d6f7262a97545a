// What the kept store's harnesses share: a home of their own, the check of one snapshot and
// journal through keptLoad, and the seeds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "harness.h"
#include "service/payload/kept_store.h"

namespace vimo_fuzz {

// Makes a fresh folder the program's home (before any thread starts): in memory where the
// machine has it, since every input writes, syncs and removes its files (on a disk that was
// most of an input's time); removed as the process ends.
inline void KeptHome() { ::setenv("ZORVANE_HOME", ScratchDir("kept").c_str(), 1); }

inline void KeptPut(const std::string& path, std::string_view text) {
  std::filesystem::remove(path);
  if (text.empty()) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Loads the store from its files and saves it: the snapshot written ("" when the store was
// empty and its files went). Checks what it loaded on the way.
inline std::string KeptRound() {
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
  std::filesystem::remove(service::KeptStore::keptJournalPath());
  std::ifstream in(service::KeptStore::keptPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads the snapshot and journal and saves the store; loaded and saved again, the snapshot is
// the same bytes.
inline void KeptCheck(std::string_view snapshot, std::string_view journal) {
  KeptPut(service::KeptStore::keptPath(), snapshot);
  KeptPut(service::KeptStore::keptJournalPath(), journal);
  const std::string once = KeptRound();
  const std::string twice = KeptRound();
  if (once != twice) Wrong("the saved store reloads otherwise", once + "\n---\n" + twice);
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
