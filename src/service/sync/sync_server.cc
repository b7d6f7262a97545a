/*
 * Answers the two requests of a syncing peer from the local chain. serveGetblocks decodes the
 * locator and hands it to sendInventory, which has buildInventory find the shared height and
 * ItemsOf read the hashes before any piece goes out. serveGetdata then sends single blocks by
 * height and hash. Both handlers decode first, stay silent on a node that is not a full server,
 * and answer "busy" during a sync of their own, in that order.
 */
#include "service/sync/sync_server.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "blockchain/handle/registries.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/phone_ring.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/sync/sync_layer.h"
#include "service/peers/sessions.h"

namespace service {

namespace {

// Views the frame's bytes as text without a copy, so the result is good only while the frame
// lives.
std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The height and header hash of every block from `first` to `last`: "chain hole at H=%d" at
// the first height without a block that decodes. A store is walked in one read transaction.
brova::Result<std::vector<invItem>> ItemsOf(SyncLayer& s, uint32_t first, uint32_t last) {
  // The caller must pass first <= last: the subtraction below is unsigned and would wrap to a huge
  // reservation.
  std::vector<invItem> out;
  out.reserve(size_t{last - first} + 1);
  if (blockchain::NoDB.load()) {
    // The 64-bit counter lets the loop end when last is the top 32-bit height; a 32-bit one would
    // wrap to 0 and never pass it.
    for (uint64_t h = first; h <= last; ++h) {
      const auto height = static_cast<uint32_t>(h);
      const blockchain::BlockPtr b = blockchain::Read_Height(*s.chain, height);
      if (!b || !b->Header) return brova::Fail(brova::Errorf("chain hole at H=%d", height));
      out.push_back(invItem{height, blockchain::BlockHash(*b)});
    }
    return out;
  }
  std::optional<uint32_t> hole;
  brova::Error err = blockchain::blockScan(
      *s.chain, first, last, [&](uint32_t h, std::optional<brova::ByteView> bytes) {
        // An absent row becomes a successful result holding null, so it counts as a hole without a
        // log line; only a row that fails to decode is logged.
        brova::Result<std::shared_ptr<blockchain::Block>> b =
            bytes ? blockchain::deserializeBlockRow(*bytes)
                  : brova::Result<std::shared_ptr<blockchain::Block>>(nullptr);
        if (!b || !*b || !(*b)->Header) {
          if (!b) brova::log::Lvlf5("Read_Height_%v", b.error());
          // The callback can only stop the walk by returning false, so the height is kept here and
          // turned into the error after the scan.
          hole = h;
          return false;
        }
        out.push_back(invItem{h, blockchain::BlockHash(**b)});
        return true;
      });
  if (err) return brova::Fail(err);
  if (hole) return brova::Fail(brova::Errorf("chain hole at H=%d", *hole));
  return out;
}

}  // namespace

// A kept hash decides alone, also when it differs; only a height the locator does not keep costs a
// block read.
bool haveBlock(SyncLayer& s, uint32_t height, const common::Hash& hash) {
  if (!s.chain) return false;
  // Near the tip our kept locator knows the hash without a read of the block.
  if (const std::optional<common::Hash> kept = s.ourLocator.KeptHash(*s.chain, height)) {
    return *kept == hash;
  }
  const blockchain::BlockPtr b = blockchain::Phone.load() ? blockchain::Held(*s.chain, height)
                                                          : blockchain::Read_Height(*s.chain, height);
  return b && b->Header && blockchain::BlockHash(*b) == hash;
}

brova::Result<std::vector<invItem>> buildInventory(SyncLayer& s,
                                                   const blockchain::BlockLocator& locator,
                                                   const blockchain::HashLocator& stop) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) return brova::Fail(brova::Error::New("chain not initialized"));
  uint32_t last = tip->Head().Height;
  if (stop.Height != 0 && stop.Height < last) last = stop.Height;

  // Heights in 64 bits: a locator entry at the top of the range must not wrap to 0.
  uint64_t first = 1;
  // The first match ends the search, so the order of the locator matters: with the highest heights
  // in front, the inventory starts after the highest shared block.
  for (const std::shared_ptr<blockchain::HashLocator>& entry : locator) {
    if (entry && haveBlock(s, entry->Height, entry->Hash)) {
      first = uint64_t{entry->Height} + 1;
      break;
    }
  }

  // A peer level with this node ends here: with tip 500 and a shared block at 500, first is 501
  // and the list is empty. This also guarantees the order ItemsOf needs.
  if (first > last) return std::vector<invItem>{};
  // With first 101 and last 25000, top is 10100, which makes exactly 10000 items. As top never
  // exceeds last, the casts below lose nothing.
  const uint64_t top = std::min<uint64_t>(last, first + kMaxInventory - 1);
  return ItemsOf(s, static_cast<uint32_t>(first), static_cast<uint32_t>(top));
}

brova::Error sendInventory(SyncLayer& s, Session& sess, const getBlocksMsg& req) {
  brova::Result<std::vector<invItem>> items = buildInventory(s, req.locator, req.stop);
  if (!items) return items.error();
  // The loop below sends nothing for zero items, so an empty inventory needs a message of its own
  // to tell the peer it is complete.
  if (items->empty()) return sendMsg(sess, invMsg{.items = std::nullopt, .complete = true});
  // 1200 items go out as 500, 500 and 200, and only the third piece has complete set. A failed
  // send stops the rest, though earlier pieces may have gone out.
  for (size_t at = 0; at < items->size(); at += kInvPiece) {
    const size_t end = std::min(items->size(), at + kInvPiece);
    invMsg piece;
    piece.items.emplace(items->begin() + static_cast<ptrdiff_t>(at),
                        items->begin() + static_cast<ptrdiff_t>(end));
    piece.complete = end == items->size();
    if (brova::Error err = sendMsg(sess, piece)) return err;
  }
  return {};
}

void refuseWhileSyncing(SyncLayer&, Session& sess, std::string_view what) {
  brova::log::Lvlf5("SyncServer: refusing %s from %s — this node is itself syncing", what,
                    sess.RemoteAddr());
  // The session ends after this answer whether it arrives or not.
  (void)sendMsg(sess, syncEnvelope{.type = "busy"});
}

// A frame that does not decode is dropped and the session goes on; a failed build or send ends it,
// as the peer would otherwise wait for pieces that never come.
bool serveGetblocks(SyncLayer& s, const std::shared_ptr<Session>& sess, brova::ByteView frame) {
  brova::Result<getBlocksMsg> req = brova::json::Decode<getBlocksMsg>(Text(frame));
  if (!req) {
    brova::log::Lvlf5("SyncServer: bad getblocks: %v", req.error());
    return false;
  }
  if (!s.IsFullServer()) return false;
  if (s.isSyncing()) {
    refuseWhileSyncing(s, *sess, "getblocks");
    return true;
  }
  if (brova::Error err = sendInventory(s, *sess, *req)) {
    brova::log::Lvlf5("SyncServer: sendInventory: %v", err);
    return true;
  }
  return false;
}

bool serveGetdata(SyncLayer& s, const std::shared_ptr<Session>& sess, brova::ByteView frame) {
  brova::Result<getDataMsg> req = brova::json::Decode<getDataMsg>(Text(frame));
  if (!req) {
    brova::log::Lvlf5("SyncServer: bad getdata: %v", req.error());
    return false;
  }
  if (!s.IsFullServer()) return false;
  if (s.isSyncing()) {
    refuseWhileSyncing(s, *sess, "getdata");
    return true;
  }
  const blockchain::BlockPtr b = s.chain ? blockchain::Read_Height(*s.chain, req->height) : nullptr;
  // The height alone is not enough: after a rollback another block may stand there, and the peer
  // asked for the one its inventory named. A mismatch gets no answer, but the session stays open.
  if (!b || !b->Header || blockchain::BlockHash(*b) != req->hash) {
    brova::log::Lvlf5("SyncServer: block not found H=%d", req->height);
    return false;
  }
  if (brova::Error err = sendMsg(*sess, blockMsg{.block = b})) {
    brova::log::Lvlf5("SyncServer: send block: %v", err);
    return true;
  }
  return false;
}

}  // namespace service
