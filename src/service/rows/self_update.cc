#include "service/rows/self_update.h"

#include <chrono>
#include <memory>

#include "blockchain/registry/registry.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/peers/columns.h"
#include "service/rows/node_signed.h"
#include "service/rows/own_row.h"
#include "service/rows/register_msgs.h"
#include "service/rows/row_admission.h"
#include "service/rows/rows_layer.h"
#include "service/rows/staged_rows.h"
#include "utils/short_form.h"

namespace service {
namespace {

constexpr int64_t kCooldownFirstNs = 60'000'000'000;
constexpr int64_t kCooldownMaxNs = 300'000'000'000;

}  // namespace

bool selfSubmitCooldownActive(RowsLayer& s) {
  std::optional<common::Hash> want;
  {
    std::lock_guard lock(s.selfUpdate.mu);
    want = s.selfUpdate.submitted;
  }
  const int64_t at = s.lastSelfSubmitAt.load();
  if (!want || at == 0) return false;
  const int64_t age = s.clock.UnixNano() - at;
  if (age < kCooldownFirstNs) return true;
  if (age >= kCooldownMaxNs) return false;
  // The registry itself, not the cache: the row may have landed a moment ago.
  if (!s.chain) return true;
  brova::Result<blockchain::NodePtr> row = blockchain::GetPKById(*s.chain, s.NodeID());
  return !(row && *row && (*row)->Hash == *want);
}

void markSelfSubmit(RowsLayer& s, const common::Hash& hash) {
  {
    std::lock_guard lock(s.selfUpdate.mu);
    s.selfUpdate.submitted = hash;
  }
  s.lastSelfSubmitAt.store(s.clock.UnixNano());
}

void updSkip(RowsLayer& s, std::string_view reason) {
  if (reason == "sent" || reason.empty()) {
    std::lock_guard lock(s.selfUpdate.mu);
    s.selfUpdate.skipLast = std::string(reason);
    return;
  }
  {
    std::lock_guard lock(s.selfUpdate.mu);
    if (s.selfUpdate.skipLast == reason) return;
    s.selfUpdate.skipLast = std::string(reason);
  }
  brova::log::Lvlf5("[COLUPD] own column update not sent: %s", reason);
}

void submitSelfRow(RowsLayer& s, std::string_view tag, blockchain::Node row,
                   const blockchain::Node& snapshot) {
  row.Hash = hashData(row);
  brova::Result<brova::Bytes> sig =
      s.sign ? s.sign->Sign(brova::ByteView(row.Hash.data(), row.Hash.size()))
             : brova::Result<brova::Bytes>(brova::Fail(brova::Error::New("no key to sign with")));
  if (!sig) {
    brova::log::Lvlf5("%s: update Signature signing failed: %v", tag, sig.error());
    return;
  }
  row.Signature = std::move(*sig);
  const uint32_t target = s.tipH() + 1;
  const Admission verdict = nodeUpdateAllow(s, &snapshot, &row, target);
  if (!verdict.allowed) {
    brova::log::Lvlf5(
        "%s: self-check failed — this update would be rejected (see its own log line above for "
        "the reason) — not sending",
        tag);
    updSkip(s, brova::Sprintf(
                   "self-check (nodeUpdateAllow) refused it at H_%d: %d→%d connectors, last "
                   "change H_%d",
                   target, columnOf(snapshot).size(), columnOf(row).size(),
                   snapshot.ConnectorsHeight));
    return;
  }
  markSelfSubmit(s, row.Hash);
  updSkip(s, "sent");
  if (willOrganize(s)) stageNodeAt(s, row, blockchain::ReplayPos{});
  UpdateMsg msg;
  msg.Node = std::make_shared<blockchain::Node>(std::move(row));
  sendStagedAt(s, net::types::kUpdateStaged, brova::json::Encode(msg), tag,
               blockchain::ReplayPos{});
}

void UpdateNodeViaUDP(RowsLayer& s) {
  std::unique_lock hold(s.selfUpdate.selfUpdateMu, std::try_to_lock);
  if (!hold.owns_lock()) return;
  brova::Result<blockchain::NodePtr> got =
      s.chain ? blockchain::GetPKById(*s.chain, s.NodeID())
              : brova::Result<blockchain::NodePtr>(blockchain::NodePtr{});
  if (!got || !*got) {
    updSkip(s, "own row missing in PKDB");
    return;
  }
  const blockchain::Node& own = **got;
  const uint32_t tip = s.tipH();
  if (columnOf(own).size() < columnLimit(s, own.IsFull, tip)) {
    updSkip(s, "short row: the quick fill travels on REGISTRATION, not UPDATE");
    return;
  }
  if (isNodeInFlight(s, own.ID)) {
    updSkip(s, "my last update is in flight");
    return;
  }
  if (selfSubmitCooldownActive(s)) {
    updSkip(s, "sent one within the last round");
    return;
  }
  if (!s.topology->rotationDue(own)) {
    updSkip(s, "");
    return;
  }
  brova::Result<blockchain::Node> drawn =
      drawConnector(s, own.ID, colIDs(columnOf(own)), tip);
  if (!drawn) {
    updSkip(s, "draw: " + drawn.error().Message());
    return;
  }
  if (!roundTripOK(s, drawn->ID, drawn->Address)) {
    updSkip(s, brova::Sprintf("the draw at H_%d, %s @ %s, does not answer now — this slot passes",
                              tip, utils::Short(drawn->ID), drawn->Address));
    return;
  }
  const blockchain::Node snapshot = own;
  const int oldest = oldestEntryIndex(columnOf(own));
  auto [column, removed] =
      rotateEntryAt(columnOf(own), static_cast<size_t>(oldest), drawn->ID);
  brova::log::Lvlf5("[ROTATE] rotation (24–72 h): %s (drawn at H_%d) replaces %s (%s)",
                    utils::Short(drawn->ID), tip, removed, "the oldest");
  blockchain::Node next = own;
  next.Connectors = colIDs(column);
  submitSelfRow(s, "UpdateNodeViaUDP", std::move(next), snapshot);
}

}  // namespace service
