/*
 * Keeps a record of blocks refused for their own fault and spreads the news among nodes. On the
 * refusing side reportRefused filters the reason, records the block, then sends its encoded bytes
 * to the row's connectors; on the receiving side handleRefused checks such a message and records
 * it too. Both write through writeRefused and ask the same RefusedSeen set, so a block met first
 * as a report is not recorded again when it is refused here soon after. Cheap checks come before
 * signature work in both directions.
 */
#include "service/sync/refused_reports.h"

#include <array>
#include <utility>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "service/net/envelope.h"
#include "service/peers/public_addr.h"
#include "service/peers/row_cache.h"
#include "service/peers/unicast.h"
#include "service/round/alarms.h"
#include "service/round/contests.h"
#include "service/sync/later_lives.h"
#include "service/sync/sync_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

std::string Hex(const common::Hash& h) { return brova::HexEncode(brova::ByteView(h.data(), h.size())); }

// A view of the same bytes, not a copy, so it may not outlive them.
std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Whether the report comes from the node it names.
bool FromReporter(SyncLayer& s, const std::string& reporter, std::string_view ip,
                  std::string_view id) {
  // Over a session the proven ID alone decides and the IP is not looked at.
  if (!id.empty()) return id == reporter;
  // A datagram carries no ID: the reporter's registered IP holds only its DID.
  if (!s.chain) return false;
  return sameIP(ip, blockchain::AddrOf(*s.chain, reporter));
}

}  // namespace

// The match is a plain substring search, case included, so a reason with none of the three
// phrases, even an empty one, counts as the block's fault.
bool blockAtFault(std::string_view why) {
  static constexpr std::array<std::string_view, 3> kPlace = {"Retired_H", "height mismatch",
                                                            "PrevHash mismatch"};
  for (std::string_view p : kPlace) {
    if (why.find(p) != std::string_view::npos) return false;
  }
  return true;
}

bool RefusedSeen::refusedBlockOnce(uint32_t h, uint32_t tip, const common::Hash& hash) {
  std::lock_guard lock(mu_);
  // The sum is widened to 64 bits so that a height near the top of uint32_t cannot wrap. With 66
  // kept and the tip at 1000, a block of height 933 goes (999 < 1000) and one of height 934 stays.
  std::erase_if(seen_, [tip](const auto& e) { return uint64_t{e.second} + kAlarmKeep < tip; });
  // Looking up and inserting are one step under the mutex, so of two tasks offering the same hash
  // at once only one gets true.
  return seen_.emplace(hash, h).second;
}

void writeRefused(SyncLayer& s, std::string_view kind, const blockchain::Block& b,
                  std::string_view why, std::string_view reporter) {
  const common::Hash hash = blockchain::BlockHash(b);
  const uint32_t h = b.Head().Height;
  // The head line and its SIG lines gather in one string and reach the file in one append call.
  // lineSafe covers the fields that can carry foreign text, which could otherwise break the record
  // into false lines.
  std::string record = brova::Sprintf(
      "%s %s H %d parent %s | block %s by %s | reporter %s | %s\n", kind,
      contestStamp(s.clock.Now()), h, Hex(b.Head().PrevHash), Hex(hash),
      lineSafe(b.Head().NodeID), lineSafe(reporter), lineSafe(why));
  // Every signature the block carries, as it stands: no marks, no de-duplication.
  for (const contestSig& e : blockSigs(&b, "refused " + hex8(hash))) {
    record += brova::Sprintf("SIG H %d %s %s %s %s\n", h, lineSafe(e.member), e.role, e.fork,
                             brova::HexEncode(e.sig));
  }
  appendContestRecord(record);
}

void reportRefused(SyncLayer& s, RefusedSeen& seen, const blockchain::BlockPtr& b,
                   std::string_view why) {
  if (!b || !b->Header || !blockAtFault(why)) return;
  const uint32_t h = b->Head().Height;
  const common::Hash hash = blockchain::BlockHash(*b);
  // Asked before anything is written or sent, so a repeated refusal of the same block ends here
  // without a second record or report.
  if (!seen.refusedBlockOnce(h, s.tipH(), hash)) return;
  const std::string self = s.NodeID();
  writeRefused(s, "REFUSED", *b, why, utils::Short(self));
  // A block its named author did not sign is recorded, not reported.
  if (!blockSigOK(s, b)) return;
  brova::Bytes encoded = blockchain::BlockToBytes(b.get());
  // A receiver drops a block above the same limit, so sending it would be wasted; exactly
  // kRefusedBlockMax bytes still pass. The local record is already written by now.
  if (encoded.empty() || encoded.size() > kRefusedBlockMax) return;

  RefusedMsg msg{h, std::move(encoded), std::string(why), self};
  UDPMessage m;
  m.Type = std::string(net::types::kRefused);
  m.Height = h;
  m.Data = brova::json::RawJSON(brova::json::Encode(msg));
  const brova::Bytes raw = net::encodeEnvelope(m);
  if (raw.empty()) return;
  int sent = 0;
  // Without a row or connectors nothing is sent, and the closing log line reports 0.
  if (const std::shared_ptr<blockchain::Node> row = ownRow(s); row && row->Connectors) {
    for (const std::string& entry : *row->Connectors) {
      const std::string id = blockchain::ColEntryID(entry);
      if (id.empty()) continue;
      // Counts the sends that unicast reports as done, not receipts: no answer comes back.
      sent += unicast(s, id, raw, m) ? 1 : 0;
    }
  }
  brova::log::Lvlf5("_REFUSED_ H:%d block %s by %s refused (%s): recorded, sent to %d OCs", h,
                    hex8(hash), utils::Short(b->Head().NodeID), why, sent);
}

void handleRefused(SyncLayer& s, RefusedSeen& seen, brova::ByteView data, std::string_view ip,
                   std::string_view id) {
  // The size is tested before decoding, so an oversized message costs no parsing.
  if (data.size() > kRefusedDataMax || !s.actsAsWQM()) return;
  brova::Result<RefusedMsg> msg = brova::json::Decode<RefusedMsg>(Text(data));
  if (!msg || msg->Reporter.empty()) return;
  if (msg->Block.empty() || msg->Block.size() > kRefusedBlockMax || msg->Why.size() > kRefusedWhyMax) {
    return;
  }
  // Before the signature check: a report in another node's name costs no pairing.
  if (!FromReporter(s, msg->Reporter, ip, id)) return;
  const blockchain::BlockPtr b = blockchain::BlockFromBytes(msg->Block);
  // The claimed height must be the one in the header, and the author's signature must hold, since
  // the record will name that author.
  if (!b || !b->Header || b->Head().Height != msg->H || !blockSigOK(s, b)) return;
  const common::Hash hash = blockchain::BlockHash(*b);
  // Marked as seen only after all checks, so a report that fails them cannot use up the one record
  // this block gets.
  if (!seen.refusedBlockOnce(b->Head().Height, s.tipH(), hash)) return;
  writeRefused(s, "REPORTED", *b, msg->Why, utils::Short(msg->Reporter));
  brova::log::Lvlf5("_REFUSED_ H:%d block %s by %s reported by %s: recorded", b->Head().Height,
                    hex8(hash), utils::Short(b->Head().NodeID), utils::Short(msg->Reporter));
}

}  // namespace service
