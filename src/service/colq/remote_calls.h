// A client's chain reads as named calls at its connectors, and what it believes of their
// answers. Every answer carries the tip it was given at; by default (callExact) an output is
// taken only when three connectors gave it byte for byte at this client's own tip. Three
// draws that depend only on an older height take an answer given as of that height
// (callAsOf), and PKLastCB the first answer at all (callPerOC). The remote checks of signed
// and organized payloads ride on the exact rule, with memos of their verdicts per tip.
//
// A connector that cannot be reached or refuses a call ("call: ...", "unknown op", "not a
// full server") is muted; a chain function's own error counts as a failed answer only.
//
// Thread safety: any task may call, several at once. The memos and the statistics guard
// themselves and are never locked across a remote call. callExact asks on threads of its own
// and joins every one of them before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "service/colq/call_stats.h"
#include "service/colq/colq_client.h"
#include "service/core/colq_msg.h"
#include "service/core/forward.h"
#include "service/core/remote_queries.h"

namespace service {

// At most this many connectors are asked at once, and this many alike answers are believed.
inline constexpr size_t kCallAsked = 5;
inline constexpr int kCallAgree = 3;
// A memoised verdict is dropped once the tip is more than this far above where it was kept.
inline constexpr uint32_t kVerdictKeep = 16;

// "this client's tip is behind its OCs": fewer than three connectors answered at this
// client's tip. Compare with Is.
const brova::Error& errBehindOCs();

// Whom a remote call asks and how: the connectors in the order to ask them, and one question
// to one of them. The default (ColqCallPeers) uses the column-query client.
class CallPeers {
 public:
  virtual ~CallPeers() = default;
  virtual std::vector<ColqTarget> targets() = 0;
  virtual ColqOutcome ask(const ColqTarget& t, const colqMsg& req) = 0;
};

class ColqCallPeers : public CallPeers {
 public:
  explicit ColqCallPeers(ColqLayer& s) : s_(s) {}
  std::vector<ColqTarget> targets() override;
  ColqOutcome ask(const ColqTarget& t, const colqMsg& req) override;

 private:
  ColqLayer& s_;
};

// A memoised verdict: the tip height when kept and the error text ("" for a pass).
struct verifiedRes {
  uint32_t h = 0;
  std::string err;
};

// Verdicts by key, pruned on every use by the tip height.
class VerdictMemo {
 public:
  std::optional<verifiedRes> find(const std::string& key, uint32_t tipH);
  void store(const std::string& key, verifiedRes v);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, verifiedRes> verdicts_;  // guarded by mu_
};

// Whether an error text is the connector's refusal of the call rather than the chain's answer.
bool callRefused(std::string_view err);

class RemoteCalls {
 public:
  // peers: whom to ask; the column-query client's targets when null.
  explicit RemoteCalls(ColqLayer& s, std::shared_ptr<CallPeers> peers = nullptr);

  // The chain's named call, routed to its rule.
  brova::Result<std::string> callRemote(std::string_view fn, std::string_view in);
  brova::Result<std::string> callExact(std::string_view fn, std::string_view in);
  brova::Result<std::string> callAsOf(std::string_view fn, std::string_view in);
  brova::Result<std::string> callPerOC(std::string_view fn, std::string_view in);

  // Remote checks, memoised per tip; errBehindOCs is never kept.
  brova::Error verifyFinalizedAtOC(const FinalizedPayload& sp);
  brova::Error verifyPayloadAtOC(const blockchain::Payload& p, uint32_t h);
  // A whole-payload call: the agreed JSON output ("" for none).
  brova::Result<std::string> wholeAtOC(std::string_view fn, std::string_view in);

  // The key of verifyPayloadAtOC's memo.
  static std::string payloadKey(brova::ByteView tipHash, brova::ByteView payloadHash, uint32_t h);

  CallStats stats;
  VerdictMemo finalizedMemo;
  VerdictMemo payloadMemo;

 private:
  ColqOutcome ask(const ColqTarget& t, std::string_view fn, std::string_view in);
  void mute(const std::string& id, const std::string& why, bool log);

  ColqLayer& s_;
  std::shared_ptr<CallPeers> peers_;
};

}  // namespace service
