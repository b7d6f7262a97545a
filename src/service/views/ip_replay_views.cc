/*
 * Answers two read-only chain queries: index rows by IP address, and the three organizer rows that
 * start at a past height. ListIP gathers one row per address, while Replay checks the height
 * against the tip before it draws anything. Neither keeps state between calls; refused heights
 * travel in the reply's Error, and a row that fails to draw fails the request.
 */
#include "service/views/ip_replay_views.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/ledger/ledger_queries.h"
#include "blockchain/registry/address_lookup.h"
#include "blockchain/registry/ip_index.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "service/views/views_layer.h"

namespace service {

brova::Result<std::shared_ptr<api::IPReply>> ListIP(ViewsLayer& s, const api::IPRequest& r) {
  auto reply = std::make_shared<api::IPReply>();
  reply->Latest = s.GetLatestBlockHeight();
  const bool all = r.IP.empty();
  const std::vector<std::string> ips = all ? blockchain::IPList(*s.chain) : std::vector{r.IP};
  // The limit travels to a connector on DB-less nodes; the local index does not use it.
  const int64_t limit = all ? 0 : (r.Long ? -1 : 10);
  for (const std::string& ip : ips) {
    const blockchain::callIPStatusOut status = blockchain::IPStatus(*s.chain, ip, limit);
    // An address without a row is skipped in both lists, so Rows and WQMCounts stay aligned by
    // index; asking for one unknown IP gives empty lists and no Error.
    if (!status.Row) continue;
    reply->Rows.push_back(ip + "\n" + brova::json::Encode(*status.Row));
    reply->WQMCounts.push_back(static_cast<int32_t>(status.N));
  }
  return reply;
}

brova::Result<std::shared_ptr<api::ReplayReply>> Replay(ViewsLayer& s, const api::ReplayRequest& r) {
  auto reply = std::make_shared<api::ReplayReply>();
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) {
    reply->Error = "no chain";
    return reply;
  }
  const int64_t top = tip->Head().Height;
  // The last DD lookup reads height H + 3, which must not pass the tip. With the tip at 100, H may
  // be 3..97, and H = 97 draws rows 97, 98 and 99 and reads up to 100. H is widened to signed 64
  // bits so that a small top - 3 compares correctly.
  if (top < 6 || int64_t{r.H} > top - 3 || r.H < 3) {
    reply->Error = brova::Sprintf("H_%d not replayable: try 3..%d", r.H, top - 3);
    return reply;
  }
  constexpr std::array<std::string_view, 3> kRoles = {"signers", "organizers", "dd-ers"};
  for (uint32_t i = 0; i < kRoles.size(); ++i) {
    const uint32_t h = r.H + i;
    brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s.chain, h);
    if (!row) return brova::Fail(row.error());
    api::ReplayRow out;
    out.Role = kRoles[i];
    for (const std::string& did : *row) {
      out.IDs.push_back(blockchain::ShortestUniqueOf(*s.chain, did));
      // Pushed together with the ID, so DD[k] belongs to IDs[k]; the proof of row h is looked up
      // at h + 1.
      out.DD.push_back(blockchain::DDAt(*s.chain, did, h + 1));
    }
    reply->Rows.push_back(std::move(out));
  }
  return reply;
}

}  // namespace service
