// The serving side of block sync: session frames through the "getblocks" and "getdata"
// handlers of a full server whose chain holds 40 passive blocks, answered over a real loopback
// session that the harness reads back.
//
// The first input byte: bit 0 marks the node as syncing itself; bits 1 and 2 pick the handler
// (0: the frame's own type decides, as in the session loop; 1: "getblocks"; 2: "getdata"; 3:
// the rest is a locator for a "getblocks" whose stop height is the second byte). Whatever
// comes in: a syncing node answers a request it can decode with {"type":"busy"} alone and ends
// the session; otherwise an inventory is a run of "inv" frames of at most 500 items each, with
// our heights and hashes in one ascending run from the fork point, "complete" on the last frame
// only and null items only in a lone empty answer; a block is sent only for its own height and
// hash; nothing undecodable is answered, and no answer ends the session.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "harness.h"
#include "served_chain.h"
#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"
#include "service/service.h"
#include "service/sync/sync_messages.h"
#include "service/sync/sync_server.h"

namespace {

using service::Service;
using service::net::Session;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;
namespace asio = boost::asio;

constexpr uint32_t kTip = 40;

brova::ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Setup = vimo_fuzz::ServedChain;

Setup& Shared() {
  static Setup st("sync", "tcp://127.0.0.1:7772", kTip);
  return st;
}

void CheckInventory(const Setup& st, const std::vector<std::string>& frames, std::string_view in) {
  if (frames.empty()) Wrong("a getblocks without an answer", Hex(vimo_fuzz::AsBytes(in)));
  uint64_t next = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    brova::Result<service::invMsg> m = brova::json::Decode<service::invMsg>(frames[i]);
    if (!m || m->type != "inv") Wrong("not an inv frame", frames[i]);
    const bool last = i + 1 == frames.size();
    if (m->complete != last) Wrong("\"complete\" not on the last piece only", frames[i]);
    if (!m->items) {
      if (frames.size() != 1 || frames[i].find(R"("items":null)") == std::string::npos) {
        Wrong("null items beside other pieces", frames[i]);
      }
      continue;
    }
    if (m->items->empty() || m->items->size() > service::kInvPiece) Wrong("a piece's size", frames[i]);
    for (const service::invItem& it : *m->items) {
      if (it.height == 0 || it.height > kTip) Wrong("a height outside 1..tip", frames[i]);
      if (next != 0 && it.height != next) Wrong("heights not one ascending run", frames[i]);
      if (it.hash != st.hashes[it.height]) Wrong("a hash that is not ours", frames[i]);
      next = uint64_t{it.height} + 1;
    }
  }
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto seed = [&](const std::string& name, uint8_t flags, const std::string& data) {
    w.Write(name, vimo_fuzz::AsBytes(std::string(1, static_cast<char>(flags)) + data));
  };
  const std::string zero = brova::json::Encode(common::Hash{});
  seed("getblocks_empty", 0, R"({"type":"getblocks","locator":[],"stop":{"Height":0,"Hash":)" + zero + "}}");
  seed("getblocks_stop", 0, R"({"type":"getblocks","locator":null,"stop":{"Height":7}})");
  seed("getblocks_null_entry", 0, R"({"type":"getblocks","locator":[null,{"Height":3,"Hash":)" + zero + "}]}");
  seed("getblocks_busy", 1, R"({"type":"getblocks","locator":[]})");
  seed("getblocks_bad", 2, R"({"type":"getblocks","locator":5})");
  seed("getdata", 0, R"({"type":"getdata","height":3,"hash":)" + zero + "}");
  seed("getdata_busy", 1, R"({"type":"getdata","height":3})");
  seed("getdata_bad", 4, R"({"type":"getdata","height":"x"})");
  seed("locator", 6, std::string(1, '\x05') + R"([{"Height":40,"Hash":)" + zero + "}]");
  seed("not_json", 0, "{\"type\":");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& st = Shared();
  const uint8_t flags = data[0];
  std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
  const int pick = (flags >> 1) & 3;
  if (pick == 3) {
    // A locator of the fuzzer's own, in a well-formed request.
    const uint32_t stop = frame.empty() ? 0 : static_cast<uint8_t>(frame[0]);
    const std::string locator = frame.empty() ? "[]" : frame.substr(1);
    frame = R"({"type":"getblocks","locator":)" + locator + R"(,"stop":{"Height":)" +
            std::to_string(stop) + "}}";
  }
  bool getblocks = pick == 1 || pick == 3;
  bool getdata = pick == 2;
  if (pick == 0) {
    brova::Result<std::string> type = service::net::sessionMsgType(View(frame));
    getblocks = type && *type == "getblocks";
    getdata = type && *type == "getdata";
  }
  if (!getblocks && !getdata) return 0;

  const bool syncing = (flags & 1) != 0;
  {
    std::lock_guard lock(st.s->syncMu);
    st.s->syncing = syncing;
  }
  const bool ended = getblocks ? service::serveGetblocks(*st.s, st.served, View(frame))
                               : service::serveGetdata(*st.s, st.served, View(frame));
  const std::vector<std::string> frames = st.Answer();

  const bool decodes = getblocks ? brova::json::Decode<service::getBlocksMsg>(frame).has_value()
                                 : brova::json::Decode<service::getDataMsg>(frame).has_value();
  if (!decodes) {
    if (ended || !frames.empty()) Wrong("an undecodable request answered", frame);
    return 0;
  }
  if (syncing) {
    if (!ended || frames.size() != 1 || frames[0] != R"({"type":"busy"})") {
      Wrong("a syncing node's answer is not busy alone", frame);
    }
    return 0;
  }
  if (ended) Wrong("an answer ended the session", frame);
  if (getblocks) {
    CheckInventory(st, frames, frame);
    return 0;
  }
  const service::getDataMsg req = *brova::json::Decode<service::getDataMsg>(frame);
  const bool ours = req.height <= kTip && req.hash == st.hashes[req.height];
  if (frames.size() != (ours ? 1u : 0u)) Wrong("a block answered for another hash", frame);
  if (ours) {
    brova::Result<service::blockMsg> m = brova::json::Decode<service::blockMsg>(frames[0]);
    if (!m || !m->block || blockchain::BlockHash(*m->block) != req.hash) {
      Wrong("not the block asked for", frames[0]);
    }
  }
  return 0;
}
