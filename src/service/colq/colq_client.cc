#include "service/colq/colq_client.h"

#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "blockchain/handle/registries.h"
#include "blockchain/model/block_bytes.h"
#include "blockchain/rules/worker_queue.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/timing.h"
#include "service/colq/colq_layer.h"
#include "service/net/session.h"
#include "service/peers/oc_dial.h"
#include "service/peers/row_cache.h"
#include "service/peers/seed_lists.h"
#include "service/peers/sessions.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

namespace {

constexpr std::string_view kMuteBucket = "colqmute";

std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void shuffle(std::vector<ColqTarget>& list) {
  utils::Rng.Shuffle(list.size(), [&](size_t i, size_t j) { std::swap(list[i], list[j]); });
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Adds (id, addr) unless the ID is this node's, already listed, or without an address.
void addTarget(std::vector<ColqTarget>& out, std::set<std::string>& seen, std::string id,
               std::string addr) {
  if (id.empty() || addr.empty() || !seen.insert(id).second) return;
  out.push_back({std::move(id), std::move(addr)});
}

}  // namespace

// ---- Targets ----

std::vector<ColqTarget> colqTargets(ColqLayer& s) {
  if (blockchain::NoDB.load()) return heldOCTargets(s);
  std::vector<ColqTarget> out;
  std::set<std::string> seen{s.NodeID()};
  if (const std::shared_ptr<blockchain::Node> own = ownRow(s); own && own->Connectors) {
    for (const std::string& entry : *own->Connectors) {
      std::string id, addr;
      if (colEntryAddr(s, entry, id, addr)) addTarget(out, seen, std::move(id), std::move(addr));
    }
  }
  if (!s.chain) return out;
  std::vector<std::vector<blockchain::WorkerPair>> queue;
  {
    std::shared_lock lock(s.chain->chainLock);
    queue = s.chain->WorkerQueue;
  }
  for (const auto& row : queue) {
    for (size_t i = 1; i < row.size(); ++i) {
      if (seen.count(row[i].PK)) continue;
      addTarget(out, seen, row[i].PK, blockchain::ResolveAddr(*s.chain, row[i].PK));
    }
  }
  return out;
}

std::vector<ColqTarget> heldOCTargets(ColqLayer& s) {
  const std::string self = s.NodeID();
  std::vector<SessionPtr> held;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s.colSessMu);
    for (const auto& [id, sess] : s.colSess) {
      if (!sess || id == self) continue;
      ids.push_back(id);
      held.push_back(sess);
    }
  }
  std::vector<ColqTarget> out;
  for (size_t i = 0; i < held.size(); ++i) {
    std::string addr = held[i]->RemoteAddr();
    if (!addr.empty()) out.push_back({ids[i], std::move(addr)});
  }
  shuffle(out);
  return out;
}

std::vector<ColqTarget> callTargets(ColqLayer& s) {
  std::vector<ColqTarget> out = heldOCTargets(s);
  std::set<std::string> listed;
  for (const ColqTarget& t : out) listed.insert(t.id);
  std::vector<ColqTarget> tips;
  {
    std::lock_guard lock(s.tipMu);
    tips = s.tipOCs;
  }
  for (ColqTarget& t : tips) {
    if (listed.insert(t.id).second) out.push_back(std::move(t));
  }
  return out;
}

std::vector<ColqTarget> ocCandidates(ColqLayer& s) {
  std::vector<ColqTarget> out = callTargets(s);
  std::vector<ColqTarget> seeds;
  eachSeed(false, [&](const std::string& host) {
    seeds.push_back({"", host});
    return true;
  });
  shuffle(seeds);
  out.insert(out.end(), seeds.begin(), seeds.end());
  return out;
}

std::optional<std::pair<blockchain::BlockPtr, std::string>> askTip(ColqLayer& s,
                                                                   const std::string& id,
                                                                   const std::string& addr) {
  if (!id.empty() && colqMuted(s, id)) return std::nullopt;
  colqMsg req;
  req.op = "tip";
  ColqOutcome out = colqVia(s, id, addr, std::move(req));
  if (out.err.empty() && out.ans && out.ans->block && out.ans->block->Header &&
      !out.ans->msg.id.empty()) {
    const std::string& named = out.ans->msg.id;
    // A connector must be itself; a seed host can only name the DID it proved.
    if (id.empty() ? named == out.provenID : named == id) {
      return std::make_pair(out.ans->block, named);
    }
  }
  if (!id.empty()) colqSetMute(s, id, true);
  return std::nullopt;
}

void topUpOCs(ColqLayer& s, uint32_t h) {
  if (s.topUpAt.exchange(h) == h) return;
  std::vector<ColqTarget> keep;
  {
    std::lock_guard lock(s.tipMu);
    keep = s.tipOCs;
  }
  std::erase_if(keep, [&](const ColqTarget& t) { return colqMuted(s, t.id); });
  std::set<std::string> seen{s.NodeID()};
  int live = 0;
  for (const ColqTarget& t : callTargets(s)) {
    seen.insert(t.id);
    if (!colqMuted(s, t.id)) ++live;
  }
  for (const ColqTarget& c : ocCandidates(s)) {
    if (live >= kTipOCsLive) break;
    if (!c.id.empty() && seen.count(c.id)) continue;
    auto tip = askTip(s, c.id, c.addr);
    if (!tip || seen.count(tip->second)) continue;
    seen.insert(tip->second);
    keep.push_back({tip->second, c.addr});
    brova::log::Lvlf5("_OC_ %s added to servicing this client", utils::Short(tip->second));
    ++live;
  }
  std::lock_guard lock(s.tipMu);
  s.tipOCs = std::move(keep);
}

// ---- Exchanges ----

std::optional<ColqAnswer> colqN(ColqLayer& s, int max, colqMsg req) {
  req.type = "colq";
  int tried = 0;
  for (const ColqTarget& t : colqTargets(s)) {
    if (colqMuted(s, t.id)) continue;
    if (max > 0 && tried >= max) break;
    ColqOutcome out = colqTry(s, t.id, t.addr, req);
    colqSetMute(s, t.id, out.transport);
    if (out.err.empty() && out.ans) return std::move(out.ans);
    brova::log::Lvlf5("_PHONE_ %s H_%d from %s: %s", req.op, req.height, utils::Short(t.id),
                      out.err);
    ++tried;
  }
  return std::nullopt;
}

ColqOutcome colqTry(ColqLayer& s, const std::string& id, const std::string& addr,
                    const colqMsg& req) {
  ColqOutcome out = colqVia(s, id, addr, req);
  out.transport = startsWith(out.err, "dial: ") || startsWith(out.err, "send: ") ||
                  startsWith(out.err, "no answer");
  return out;
}

ColqOutcome colqVia(ColqLayer& s, const std::string& id, const std::string& addr, colqMsg req) {
  req.type = "colq";
  auto failedDial = [](const brova::Error& err) {
    ColqOutcome out;
    out.err = "dial: " + err.Message();
    out.transport = true;
    return out;
  };
  if (id.empty()) {
    brova::Result<SessionPtr> sess = ocDial(s, "", addr);
    if (!sess) return failedDial(sess.error());
    ColqOutcome out = colqOn(**sess, std::move(req));
    out.provenID = (*sess)->RemoteID;
    (*sess)->Close();
    return out;
  }
  const std::shared_ptr<KeptSess> kept = keptOC(s, id);
  std::lock_guard lock(kept->mu);
  bool reused = kept->sess != nullptr;
  for (;;) {
    if (!kept->sess) {
      brova::Result<SessionPtr> sess = ocDial(s, id, addr);
      if (!sess) return failedDial(sess.error());
      kept->sess = std::move(*sess);
    }
    ColqOutcome out = colqOn(*kept->sess, req);
    out.provenID = kept->sess->RemoteID;
    if (!out.transport) return out;
    kept->sess->Close();
    kept->sess.reset();
    if (!reused) return out;
    reused = false;  // a fresh dial and one more try
  }
}

ColqOutcome colqOn(Session& sess, colqMsg req) {
  ColqOutcome out;
  req.nonce = newNonce();
  if (brova::Error err = sendMsg(sess, req)) {
    out.err = "send: " + err.Message();
    out.transport = true;
    return out;
  }
  using steady = std::chrono::steady_clock;
  const steady::time_point until = steady::now() + timing::Of(timing::kColqAnswer);
  for (;;) {
    const auto left = std::chrono::duration_cast<brova::Duration>(until - steady::now());
    if (left <= brova::Duration::zero()) break;
    brova::Result<brova::Bytes> frame = sess.Recv(left);
    if (!frame) {
      out.err = "no answer: " + frame.error().Message();
      out.transport = true;
      return out;
    }
    brova::Result<colqMsg> msg = brova::json::Decode<colqMsg>(Text(*frame));
    if (!msg || msg->type != "colq_resp" || msg->nonce != req.nonce) continue;
    if (!msg->err.empty()) {
      out.err = msg->err;
      return out;
    }
    ColqAnswer ans;
    if (!msg->blk.empty()) ans.block = blockchain::BlockFromBytes(msg->blk);
    if (!msg->nd.empty()) ans.node = blockchain::NodeFromBytes(msg->nd);
    ans.msg = std::move(*msg);
    out.ans = std::move(ans);
    return out;
  }
  out.err = "no answer in time";
  out.transport = true;
  return out;
}

std::shared_ptr<KeptSess> keptOC(ColqLayer& s, const std::string& id) {
  std::lock_guard lock(s.keptMu);
  std::shared_ptr<KeptSess>& kept = s.keptOCs[id];
  if (!kept) kept = std::make_shared<KeptSess>();
  return kept;
}

void dropKeptOC(ColqLayer& s, const std::string& id) {
  std::shared_ptr<KeptSess> kept;
  {
    std::lock_guard lock(s.keptMu);
    auto it = s.keptOCs.find(id);
    if (it == s.keptOCs.end()) return;
    kept = std::move(it->second);
    s.keptOCs.erase(it);
  }
  std::lock_guard lock(kept->mu);
  if (kept->sess) {
    kept->sess->Close();
    kept->sess.reset();
  }
}

bool colqMuted(ColqLayer& s, const std::string& id) {
  std::lock_guard lock(s.cleaning.colqMute);
  brova::Time until{};
  if (!s.local.ldGet(kMuteBucket, id, until)) return false;
  if (s.clock.Now() < until) return true;
  s.local.ldDel(kMuteBucket, id);
  return false;
}

void colqSetMute(ColqLayer& s, const std::string& id, bool on) {
  if (on) s.Go([&s, id] { dropKeptOC(s, id); });
  std::lock_guard lock(s.cleaning.colqMute);
  if (on) {
    (void)s.local.ldPut(kMuteBucket, id, s.clock.Now() + timing::Of(timing::kColqMute));
  } else {
    s.local.ldDel(kMuteBucket, id);
  }
}

// ---- Readers ----

blockchain::BlockPtr fetchBlock(ColqLayer& s, uint32_t h) {
  colqMsg req;
  req.op = "block";
  req.height = h;
  std::optional<ColqAnswer> ans = colqN(s, 0, std::move(req));
  return ans ? ans->block : nullptr;
}

std::optional<std::string> fetchPR(ColqLayer& s, const blockchain::PRQuery& q) {
  colqMsg req;
  req.op = "pr";
  req.pr = q;
  std::optional<ColqAnswer> ans = colqN(s, 0, std::move(req));
  if (!ans) return std::nullopt;
  return std::string(ans->msg.ans.text());
}

bool genRemote(ColqLayer& s, const std::string& id, uint32_t n, api::AdvertReply& reply) {
  colqMsg req;
  req.op = "gen";
  req.id = id;
  req.height = reply.ChainH;
  req.n = n;
  std::optional<ColqAnswer> ans = colqN(s, 3, std::move(req));
  if (!ans) return false;
  brova::Result<genAns> gen = brova::json::Decode<genAns>(ans->msg.ans.text());
  if (!gen) return false;
  reply.GenWindow = gen->Window;
  reply.GenSigned = gen->Signed;
  reply.GenPassive = gen->Passive;
  reply.GenLastH = gen->LastH;
  reply.GenList = std::move(gen->List);
  return true;
}

std::optional<std::vector<int64_t>> stampsRemote(ColqLayer& s, const std::vector<uint32_t>& hs) {
  colqMsg req;
  req.op = "stamps";
  req.hs = hs;
  std::optional<ColqAnswer> ans = colqN(s, 3, std::move(req));
  if (!ans) return std::nullopt;
  brova::Result<std::vector<int64_t>> stamps =
      brova::json::Decode<std::vector<int64_t>>(ans->msg.ans.text());
  if (!stamps || stamps->size() != hs.size()) return std::nullopt;
  return std::move(*stamps);
}

}  // namespace service
