// A peer's block-sync server on loopback for the sync tests: a session server at
// "<ip>:28633" (the port every sync dials) proving the key sesstest::Key(n). On each
// "getblocks" it answers as it is set at that moment: with the frames of a script, or as a
// sync server of a chain (the inventory after the first locator entry it holds, up to the stop
// height, then every block asked for). It may hold its answers until released. It counts the
// sessions, inventory requests and block requests it read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/json.h"
#include "service/net/session.h"
#include "service/net/session_test_util.h"
#include "service/peers/sessions.h"
#include "service/sync/sync_messages.h"

namespace synctest {

class SyncPeer {
 public:
  SyncPeer(std::string ip, uint64_t n, std::vector<std::string> script = {})
      : key_(sesstest::Key(n)), script_(std::move(script)) {
    auto server = service::net::SessionServer::Listen(
        ip + ":28633", sesstest::ServerOptions(key_),
        [this](const service::SessionPtr& sess) {
          Note([this] { ++sessions_; });
          Serve(sess);
        });
    EXPECT_TRUE(server) << (server ? "" : server.error().Message());
    if (server) server_ = std::move(*server);
  }
  ~SyncPeer() {
    Release();
    server_.reset();
  }
  SyncPeer(const SyncPeer&) = delete;
  SyncPeer& operator=(const SyncPeer&) = delete;

  std::string did() const { return key_->DID(); }

  // Answers every later "getblocks" with these frames.
  void Script(std::vector<std::string> frames) {
    std::lock_guard lock(mu_);
    script_ = std::move(frames);
    chain_.clear();
  }
  // Serves this chain (its first block at height 1) from now on.
  void Serve(std::vector<blockchain::BlockPtr> chain) {
    std::lock_guard lock(mu_);
    chain_ = std::move(chain);
    script_.clear();
  }
  // Keeps every "getblocks" unanswered until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  int sessions() const { return Read(sessions_); }
  int getblocks() const { return Read(getblocks_); }
  int getdata() const { return Read(getdata_); }
  // Waits up to 10 s until n inventory requests came in.
  bool AwaitGetblocks(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return getblocks_ >= n; });
  }
  // Waits up to 10 s until n block requests came in.
  bool AwaitGetdata(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return getdata_ >= n; });
  }

 private:
  template <class F>
  void Note(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  int Read(const int& n) const {
    std::lock_guard lock(mu_);
    return n;
  }

  void Serve(const service::SessionPtr& sess) {
    for (;;) {
      auto f = sess->Recv(std::chrono::seconds(30));
      if (!f) return;
      const std::string_view text(reinterpret_cast<const char*>(f->data()), f->size());
      if (text.find("\"getdata\"") != std::string_view::npos) {
        Note([this] { ++getdata_; });
        if (!SendBlock(sess, text)) return;
        continue;
      }
      if (text.find("\"getblocks\"") == std::string_view::npos) continue;
      std::vector<std::string> frames;
      {
        std::unique_lock lock(mu_);
        ++getblocks_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        frames = chain_.empty() ? script_ : Inventory(text);
      }
      for (const std::string& frame : frames) {
        const brova::ByteView b(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        if (sess->Send(b, std::chrono::seconds(5))) return;
      }
    }
  }

  // The served chain's answer to a locator, in pieces; needs mu_.
  std::vector<std::string> Inventory(std::string_view frame) const {
    auto req = brova::json::Decode<service::getBlocksMsg>(frame);
    if (!req) return {};
    size_t first = 0;  // index into chain_ of the first block to announce
    for (const auto& e : req->locator) {
      if (!e) continue;
      if (e->Height == 0 && e->Hash == chain_.front()->Head().PrevHash) break;
      if (e->Height >= 1 && e->Height <= chain_.size() &&
          blockchain::BlockHash(*chain_[e->Height - 1]) == e->Hash) {
        first = e->Height;
        break;
      }
    }
    size_t last = chain_.size();
    if (req->stop.Height != 0) last = std::min<size_t>(last, req->stop.Height);
    std::vector<service::invItem> items;
    for (size_t i = first; i < last; ++i) {
      items.push_back({chain_[i]->Head().Height, blockchain::BlockHash(*chain_[i])});
    }
    std::vector<std::string> out;
    size_t at = 0;
    do {
      service::invMsg m;
      const size_t n = std::min(service::kInvPiece, items.size() - at);
      if (n > 0) m.items.emplace(items.begin() + at, items.begin() + at + n);
      at += n;
      m.complete = at == items.size();
      out.push_back(brova::json::Encode(m));
    } while (at < items.size());
    return out;
  }

  bool SendBlock(const service::SessionPtr& sess, std::string_view frame) {
    auto req = brova::json::Decode<service::getDataMsg>(frame);
    blockchain::BlockPtr b;
    {
      std::lock_guard lock(mu_);
      if (req && req->height >= 1 && req->height <= chain_.size()) b = chain_[req->height - 1];
    }
    if (!b || blockchain::BlockHash(*b) != req->hash) return true;
    service::blockMsg m;
    m.block = b;
    return !service::sendMsg(*sess, m);
  }

  std::shared_ptr<const utils::BlsSign> key_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> script_;          // guarded by mu_
  std::vector<blockchain::BlockPtr> chain_;  // guarded by mu_
  bool held_ = false;                        // guarded by mu_
  int sessions_ = 0;                         // guarded by mu_
  int getblocks_ = 0;                        // guarded by mu_
  int getdata_ = 0;                          // guarded by mu_
  std::unique_ptr<service::net::SessionServer> server_;
};

}  // namespace synctest
