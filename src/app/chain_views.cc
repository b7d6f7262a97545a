/*
 * Fetches blocks and worker-queue rows from a node and prints them as text lines. Each command
 * reads its flags, loads the group configuration, creates a client and asks the group's roster; a
 * failed request is printed, and the command still returns an empty error. Negative indexes count
 * back from the latest height, so those paths fetch the latest block first and then step down one
 * height at a time until the count is reached, height 0 is done or a request fails.
 */
#include "app/chain_views.h"

#include "app/view_helpers.h"
#include "app/view_output.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/format.h"
#include "utils/short_form.h"

namespace app {
namespace {

std::string PH(const blockchain::Block& b) { return utils::Short(b.Head().PrevHash.String()); }
std::string BH(const blockchain::Block& b) {
  return utils::Short(blockchain::BlockHash(b).String());
}

}  // namespace

brova::Error showBlock(const CliContext& c) {
  int64_t index = c.Int("index");
  const int64_t type = c.Int("type");
  brova::app::Group group = parseConfig();
  api::Client client;
  // Type 0 overrides any index: with 0 here the range branch below is skipped, and the type test
  // in the request still picks the latest block as the start of the walk.
  if (type == 0) index = 0;

  brova::Result<blockchain::Block> first =
      index >= 0 && type != 0 ? client.GetBlockByIndex(*group.Roster, static_cast<uint32_t>(index))
                              : client.GetLatestBlock(*group.Roster);
  if (!first) {
    Print(zorvaneSays(first.error()) + "\n");
    return {};
  }
  blockchain::Block b = *std::move(first);

  if (index < -1) {
    // 64-bit count: -index of INT64_MIN would not fit.
    const uint64_t want = 0 - static_cast<uint64_t>(index);
    // With index -3 and a latest height of 10, want is 3 and heights 10, 9 and 8 are printed.
    for (uint64_t printed = 1;; ++printed) {
      const blockchain::BlockHeader& h = b.Head();
      Print(brova::Sprintf("H:%d, Type:%d, %s, Time:%s, NodeID:%s, PH:%s, BH:%s\n", h.Height,
                           h.Type, blockchain::Counts(&b), blockchain::TsShowSlashed(h.Timestamp),
                           utils::Short(h.NodeID), PH(b), BH(b)));
      // The height test also keeps Height - 1 from going below the genesis block.
      if (printed >= want || h.Height == 0) return {};
      auto below = client.GetBlockByIndex(*group.Roster, h.Height - 1);
      if (!below) {
        Print("Failed to get block in loop: " + below.error().Message());
        return {};
      }
      b = *std::move(below);
    }
  }
  if (type != 0) {
    Print(blockchain::ShortString(&b) + "\n");
    return {};
  }
  // The passive walk fetches each block down to height 0 and prints just those of Type 0, so it
  // costs one request per height, whatever the number of lines.
  for (;;) {
    const blockchain::BlockHeader& h = b.Head();
    if (h.Type == 0) {
      Print(brova::Sprintf("H:%d, Type:%d, NodeID:%s, PH:%s, BH:%s\n", h.Height, h.Type,
                           utils::Short(h.NodeID), PH(b), BH(b)));
    }
    if (h.Height == 0) return {};
    auto below = client.GetBlockByIndex(*group.Roster, h.Height - 1);
    if (!below) {
      Print("Failed to get block in loop: " + below.error().Message());
      return {};
    }
    b = *std::move(below);
  }
}

// The bool is false only when the request itself fails. An error reported in the reply and an
// empty row both give true, so a caller that walks several heights goes on past them.
std::pair<std::string, bool> wqRowText(api::Client& client, const brova::Roster& roster,
                                       uint32_t height) {
  auto reply = client.GetWQByHeight(roster, height);
  if (!reply) {
    return {brova::Sprintf("Failed to get WQ at H_%d: %s\n", height, reply.error().Message()),
            false};
  }
  if (reply->Error) return {brova::Sprintf("H:%d: ERROR: %s\n", height, *reply->Error), true};
  if (reply->WorkerElems.empty()) return {brova::Sprintf("H:%d: (empty)\n", height), true};
  // The address list may be shorter than the member list; a member without an address is shown
  // with an empty one.
  const auto addr = [&](size_t j) { return j < reply->Addrs.size() ? reply->Addrs[j] : ""; };
  std::string text = brova::Sprintf("H:%d\n", height);
  text += brova::Sprintf("  center  %s @ %s\n", utils::Short(reply->WorkerElems[0].PK), addr(0));
  // Member 0 is the center and already printed, so the numbering of the others starts at 1.
  for (size_t j = 1; j < reply->WorkerElems.size(); ++j) {
    text += brova::Sprintf("  tavor%d  %s @ %s\n", j, utils::Short(reply->WorkerElems[j].PK),
                           addr(j));
  }
  return {text, true};
}

bool printWQRow(api::Client& client, const brova::app::Group& group, uint32_t height) {
  auto [text, ok] = wqRowText(client, *group.Roster, height);
  Print(text);
  return ok;
}

brova::Error listWorkerQueue(const CliContext& c) {
  const int64_t index = c.Int("index");
  brova::app::Group group = parseConfig();
  api::Client client;
  if (index >= 0) {
    printWQRow(client, group, static_cast<uint32_t>(index));
    return {};
  }
  auto latest = client.GetLatestBlock(*group.Roster);
  if (!latest) {
    Print("Failed to get latest block: " + latest.error().Message());
    return {};
  }
  const uint32_t h = latest->Head().Height;
  // For -4 the unsigned subtraction gives 4, and it also holds for the lowest int64_t, whose
  // negation would overflow.
  const uint64_t want = index == -1 ? 1 : 0 - static_cast<uint64_t>(index);
  for (uint64_t k = 0; k < want; ++k) {
    const uint32_t at = static_cast<uint32_t>(h - k);
    // Stopping after height 0 keeps h - k from wrapping when more rows are wanted than there are
    // heights.
    if (!printWQRow(client, group, at) || at == 0) break;
  }
  return {};
}

brova::Error listLiveWorkerQueue(const CliContext&) {
  brova::app::Group group = parseConfig();
  api::Client client;
  auto reply = client.GetLiveWorkerQueue(*group.Roster);
  if (!reply) {
    Print("Failed to get live WorkerQueue: " + reply.error().Message() + "\n");
    return {};
  }
  if (reply->Error) {
    Print("ERROR: " + *reply->Error + "\n");
    return {};
  }
  if (reply->Members.empty()) {
    Print("(empty)\n");
    return {};
  }
  const auto& m = reply->Members;
  std::string text;
  // Each round takes one run of neighbours with the same SlotIndex and makes one line of it: slots
  // 5, 5, 6 give two lines. The order of the reply is kept, so equal slots that are not adjacent
  // would give separate lines. The height shown is that of the run's first member.
  for (size_t i = 0; i < m.size();) {
    size_t end = i;
    std::string members;
    while (end < m.size() && m[end].SlotIndex == m[i].SlotIndex) {
      if (end > i) members += ", ";
      members += brova::Sprintf("%s %s @ %s", m[end].IsCenter ? "center" : "tavor",
                                utils::Short(m[end].PK), m[end].IPPort);
      ++end;
    }
    text += brova::Sprintf("WQ[%d] (H_%d): %s\n", m[i].SlotIndex, m[i].Height, members);
    i = end;
  }
  Print(text);
  return {};
}

}  // namespace app
