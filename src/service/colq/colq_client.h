// The asking side of the column query. Whom to ask: the connectors of this node's own row and
// the worker-queue members (a node with a chain database), or the connectors a client holds
// column sessions to; for named calls also the tip OCs found through the seed hosts. One
// request goes over a session kept open per connector and waits ColqAnswer for the answer
// with its nonce; a connector that cannot be reached or does not answer is muted for
// ColqMute (bucket "colqmute" of local.db, so a mute outlives a restart). An answer the
// connector refused ("err") lifts its mute and the next target is asked.
//
// A client's chain reads blocks and payroll answers here (fetchBlock, fetchPR); the pay view
// reads block stamps and the generation count a DID's statistics (stampsRemote, genRemote).
//
// Thread safety: any task may ask, several at once. The KeptSess mutex of a connector is held
// for the whole exchange with it, so requests to one connector go one at a time over its one
// session; different connectors are asked in parallel. keptMu, cleaning.colqMute and
// colSessMu are held only for a map or record access, never two at once (dropKeptOC takes
// the KeptSess mutex after keptMu is released). A mute drops the kept session on a task of
// its own, so that an exchange holding that session's mutex never waits for itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "service/core/colq_msg.h"
#include "service/core/forward.h"
#include "service/core/remote_queries.h"

namespace service {

struct KeptSess;

// The most live targets a top-up keeps.
inline constexpr int kTipOCsLive = 5;

// A matching answer with the block and node row it carries (null when absent or undecodable).
struct ColqAnswer {
  colqMsg msg;
  blockchain::BlockPtr block;
  std::shared_ptr<blockchain::Node> node;
};

// The outcome of one exchange: the answer, or the error text and whether the failure was of
// the transport (dial, send, no answer) rather than a refusal the connector answered.
struct ColqOutcome {
  std::optional<ColqAnswer> ans;
  std::string err;
  bool transport = false;
  // The DID the session's handshake proved ("" when no session was made).
  std::string provenID;
};

// ---- Targets ----

std::vector<ColqTarget> colqTargets(ColqLayer& s);
std::vector<ColqTarget> heldOCTargets(ColqLayer& s);
std::vector<ColqTarget> callTargets(ColqLayer& s);
std::vector<ColqTarget> ocCandidates(ColqLayer& s);

// A target's tip block and node ID, taken only from a sound answer; a connector (non-empty
// id) that gives none is muted. A seed host's answer must name the DID its handshake proved.
std::optional<std::pair<blockchain::BlockPtr, std::string>> askTip(ColqLayer& s,
                                                                   const std::string& id,
                                                                   const std::string& addr);
// Keeps up to kTipOCsLive live targets for named calls; once per height h.
void topUpOCs(ColqLayer& s, uint32_t h);

// ---- Exchanges ----

// Asks the targets of colqTargets in order, passing over muted ones, until one answers;
// max > 0 tries at most max of them. None when no target answered.
std::optional<ColqAnswer> colqN(ColqLayer& s, int max, colqMsg req);
// One exchange with one target, its failure classified; the mute is left to the caller.
ColqOutcome colqTry(ColqLayer& s, const std::string& id, const std::string& addr,
                    const colqMsg& req);
// One exchange: on the kept session of `id` (redialled once when a reused one fails), or on
// a fresh session to a seed host (id "") closed afterwards.
ColqOutcome colqVia(ColqLayer& s, const std::string& id, const std::string& addr, colqMsg req);
// One request, with a fresh nonce, and its answer on an open session.
ColqOutcome colqOn(Session& sess, colqMsg req);

std::shared_ptr<KeptSess> keptOC(ColqLayer& s, const std::string& id);
void dropKeptOC(ColqLayer& s, const std::string& id);

bool colqMuted(ColqLayer& s, const std::string& id);
void colqSetMute(ColqLayer& s, const std::string& id, bool on);

// ---- Readers ----

// A client's chain reads: the block at h, the raw payroll answer.
blockchain::BlockPtr fetchBlock(ColqLayer& s, uint32_t h);
std::optional<std::string> fetchPR(ColqLayer& s, const blockchain::PRQuery& q);
// A DID's generation statistics counted by a connector into `reply` (from reply.ChainH).
bool genRemote(ColqLayer& s, const std::string& id, uint32_t n, api::AdvertReply& reply);
// The header stamps of the blocks at hs, one per entry; none unless the answer has as many.
std::optional<std::vector<int64_t>> stampsRemote(ColqLayer& s, const std::vector<uint32_t>& hs);

}  // namespace service
