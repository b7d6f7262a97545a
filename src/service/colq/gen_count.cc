/*
 * Counts a DID's authored blocks from the local chain, or on a phone through genRemote, which
 * fills the same reply.
 */
#include "service/colq/gen_count.h"

#include <algorithm>
#include <string>

#include "blockchain/handle/registries.h"
#include "blockchain/store/block_read.h"
#include "blockchain/store/block_store.h"
#include "service/colq/colq_client.h"
#include "service/colq/colq_layer.h"

namespace service {

void countGenerated(ColqLayer& s, std::string_view id, uint32_t n, api::AdvertReply& reply) {
  const uint32_t top = reply.ChainH;
  if (top == 0) return;
  if (blockchain::Phone.load()) {
    if (!genRemote(s, std::string(id), n, reply)) reply.GenList = {std::string(kGenNotCounted)};
    return;
  }
  const uint32_t w = n == 0 ? kGenWindow : std::min(n, kGenWindowMax);
  // Keeps the window above height 0: top 5000 with w 1000 gives 4001 to 5000, while top 300 gives
  // 1 to 300 and GenWindow 300.
  const uint32_t low = top >= w ? top - w + 1 : 1;
  reply.GenWindow = top - low + 1;
  const blockchain::AuthoredBlocks authored = blockchain::Authored(*s.chain, id, low, top);
  for (size_t i = 0; i < authored.heights.size(); ++i) {
    const uint32_t h = authored.heights[i];
    // Takes the first entry, so the result depends on the order in which Authored lists heights.
    if (i == 0) reply.GenLastH = h;
    // A height without a matching type entry counts as passive.
    if (i < authored.types.size() && authored.types[i] != 0) {
      ++reply.GenSigned;
    } else {
      ++reply.GenPassive;
    }
    if (n == 0) continue;
    if (blockchain::BlockPtr b = blockchain::Read_Height(*s.chain, h)) {
      reply.GenList.push_back(blockchain::ShortString(b.get()));
    }
  }
}

}  // namespace service
