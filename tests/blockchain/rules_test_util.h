// Shared by the chain rules' tests: a temporary home whose stores and in-memory state are
// forgotten at the end (as a new process would find them), a log collector, DIDs, registry
// rows and stored blocks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/address_lookup.h"
#include "blockchain/block_bytes.h"
#include "blockchain/block_store.h"
#include "blockchain/chain_handle.h"
#include "blockchain/draws.h"
#include "blockchain/hash_rules.h"
#include "blockchain/hooks.h"
#include "blockchain/records.h"
#include "blockchain/registry.h"
#include "blockchain/registry_ix.h"
#include "blockchain/registry_leaf.h"
#include "blockchain/store_hooks.h"
#include "blockchain/tip.h"
#include "brova/log/log.h"

namespace rulestest {

// A fresh home for one test, ZORVANE_HOME while it lives.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vimo-rules-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("ZORVANE_HOME")) old_ = old;
    ::setenv("ZORVANE_HOME", path_.c_str(), 1);
    Forget();
  }
  ~TempHome() {
    Forget();
    if (old_) {
      ::setenv("ZORVANE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("ZORVANE_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  static void Forget() {
    blockchain::closeLeaves();
    blockchain::ixCloseAll();
    blockchain::addressDB().Clear();
    blockchain::ramNs.Clear();
    blockchain::drawCache().Forget();
  }
  std::string path_;
  std::optional<std::string> old_;
};

// Collects every log line up to level 5 while it lives.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()), key_(brova::log::RegisterLogger(sink_)) {}
  ~LogLines() { brova::log::UnregisterLogger(key_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const std::string& l : sink_->lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view part) const { return !With(part).empty(); }
  std::string All() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const std::string& l : sink_->lines) out += l + "\n";
    return out;
  }

 private:
  class Sink : public brova::log::Logger {
   public:
    void Close() override {}
    brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
    void Log(int, std::string_view text) override {
      std::lock_guard lock(mu);
      lines.emplace_back(text);
    }
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu

   private:
    brova::log::LoggerInfo info_{.DebugLvl = 5, .Padding = false, .RawMessage = true};
  };
  std::shared_ptr<Sink> sink_;
  int key_ = 0;
};

// A DID-shaped text (256 lower-case hexadecimal characters), distinct for each n.
inline std::string DID(unsigned n) {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  return std::string(240, 'c') + tail;
}

// A registry row registered at `reg`; a full row gets an address on its own IP.
inline blockchain::Node Row(const std::string& did, uint32_t reg, bool full = true,
                            std::string address = "") {
  blockchain::Node row;
  row.ID = did;
  row.RegHeight = reg;
  row.AddrHeight = reg;
  row.ConnectorsHeight = reg;
  row.IsFull = full;
  row.Address = std::move(address);
  row.Connectors.emplace();
  row.Signature = brova::Bytes(64, 0x11);
  return row;
}

// "10.a.b.c:17939", distinct for each n.
inline std::string AddressOf(unsigned n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255) + ":17939";
}

// Inserts full rows DID(first)..DID(first + n - 1), row i registered at reg(i).
template <class Reg>
void InsertFull(unsigned first, unsigned n, Reg reg) {
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_FALSE(blockchain::pkInsert(Row(DID(first + i), reg(i), true, AddressOf(first + i))));
  }
}

// A block at h by `author` linked to `prev`, with an empty payload.
inline std::shared_ptr<blockchain::Block> MakeBlock(uint32_t h, const std::string& author,
                                                    common::Hash prev = {}) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->NodeID = author;
  b->Header->PrevHash = prev;
  b->Header->Timestamp = 1'700'000'000'000'000'000 + int64_t{h};
  b->Signature = brova::Bytes(64, 0x5a);
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->Height = h == 0 ? 0 : h - 1;
  return b;
}

// Stores the block at its height.
inline void Store(blockchain::BlockChain& bc, const blockchain::Block& b) {
  ASSERT_FALSE(blockchain::blockPut(bc, b.Head().Height, blockchain::BlockToBytes(&b)));
}

}  // namespace rulestest
