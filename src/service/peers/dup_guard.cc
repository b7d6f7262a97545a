/*
 * Detects that one DID runs in two processes and stops the newer one. A client announces its run
 * ID and a challenge with sendRun; takeRun on the connector compares it with the session already
 * held for that DID and, if they differ, probeAlive asks the older session to sign the challenge.
 * takeAliveResp hands the answer to the waiting probe, which passes it to the newer session as
 * "dup". There checkDup tests it again before dupExit is called. runsMu_, waitsMu_ and each wait's
 * own mutex are taken one at a time, not nested.
 */
#include "service/peers/dup_guard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "blockchain/model/hash_rules.h"
#include "brova/base/atomic_file.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/helpers.h"
#include "service/base/state_files.h"
#include "service/base/timing.h"
#include "service/core/registries.h"
#include "service/peers/peers_layer.h"
#include "service/peers/sessions.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace service {

namespace {

constexpr size_t kNonceLen = 32;
// Nonce, dot and MAC: 32 + 1 + 32 = 65 characters. The MAC part is as long as the nonce because 16
// bytes give 32 hex digits.
constexpr size_t kChalLen = 2 * kNonceLen + 1;

std::string_view textOf(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

brova::Result<runMsg> decode(brova::ByteView frame) {
  return brova::json::Decode<runMsg>(textOf(frame));
}

}  // namespace

// Keeps the first 16 of the 32 bytes of HMAC-SHA-256. The result depends on the program's chalKey,
// so a challenge is recognised just by a process holding the same key.
std::string chalMAC(std::string_view nonce) {
  const std::string& key = programRegistries().chalKey;
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac.data(), &n);
  return brova::HexEncode(brova::ByteView(mac.data(), 16));
}

std::string newChal() {
  const std::string nonce = newNonce();
  return nonce + "." + chalMAC(nonce);
}

// Recomputes the MAC from the nonce part, so no list of issued challenges has to be kept. The
// length test must come first: the comparison reads 32 bytes from offset 33, which ends exactly at
// 65.
bool ownChal(std::string_view c) {
  if (c.size() != kChalLen || c[kNonceLen] != '.') return false;
  const std::string want = chalMAC(c.substr(0, kNonceLen));
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(want.data(), c.data() + kNonceLen + 1, kNonceLen) == 0;
}

// Signer and both checkers must build the same text, "alive|" + challenge + "|" + run. Any change
// to it makes signatures from nodes using the old text fail.
brova::Bytes aliveDigest(std::string_view chal, std::string_view run) {
  std::string text = "alive|";
  text.append(chal).append("|").append(run);
  const common::Hash h = blockchain::Sha256(std::string_view(text));
  return brova::Bytes(h.begin(), h.end());
}

// ---- Client side ----

void DupGuard::sendRun(const SessionPtr& sess) {
  if (!sess) return;
  runMsg m;
  m.Type = "run";
  m.Run = programRegistries().runID;
  m.Chal = newChal();
  (void)sendMsg(*sess, m);
}

// Signs the connector's challenge together with this process's run ID, which ties the answer to
// this one probe. Without a challenge or a signer nothing is sent, and the probe runs into its
// time limit.
void DupGuard::answerAlive(const SessionPtr& sess, brova::ByteView frame) {
  brova::Result<runMsg> m = decode(frame);
  if (!m || m->Chal.empty() || !s_.sign || !sess) return;
  const std::string& run = programRegistries().runID;
  brova::Result<brova::Bytes> sig = s_.sign->Sign(aliveDigest(m->Chal, run));
  if (!sig) return;
  runMsg resp;
  resp.Type = "alive_resp";
  resp.Run = run;
  // Sent back unchanged, as the connector finds the waiting probe by this value.
  resp.Chal = m->Chal;
  resp.Sig = brova::HexEncode(*sig);
  (void)sendMsg(*sess, resp);
}

std::optional<std::string> DupGuard::checkDup(brova::ByteView frame) const {
  brova::Result<runMsg> m = decode(frame);
  // A notice needs a challenge this program issued and a run other than its own; a "dup" naming
  // the own run describes this same process.
  if (!m || !s_.sign || !ownChal(m->Chal) || m->Run == programRegistries().runID) {
    return std::nullopt;
  }
  brova::Result<brova::Bytes> sig = brova::HexDecode(m->Sig);
  if (!sig) return std::nullopt;
  // The check uses this node's own DID, because the other process must have signed with the same
  // identity for the claim to hold.
  const std::string me = s_.NodeID();
  if (utils::VerifyStrofPublic(me, aliveDigest(m->Chal, m->Run), *sig)) return std::nullopt;
  return dupNotice(me, *m);
}

void DupGuard::takeDup(const SessionPtr&, brova::ByteView frame) {
  std::optional<std::string> notice = checkDup(frame);
  if (notice) dupExit(*notice);
}

// ---- Connector side ----

void DupGuard::takeRun(const SessionPtr& sess, brova::ByteView frame) {
  brova::Result<runMsg> m = decode(frame);
  if (!m || m->Run.empty() || m->Chal.empty() || !sess || sess->Closed()) return;
  {
    std::lock_guard lock(runsMu_);
    // Stored before any comparison, so a later session of the same DID can be compared with this
    // one. The key is a raw pointer that does not keep the session alive; forgetRun has to remove
    // it when the session ends, or a new session at the same address would inherit the run.
    sessRuns_[sess.get()] = m->Run;
  }
  SessionPtr older;
  {
    std::lock_guard lock(s_.centerSessMu);
    // The older session is found just as long as centerSess still names it. If the entry has
    // already been replaced by `sess`, the next test returns without a probe.
    if (auto it = s_.centerSess.find(sess->RemoteID); it != s_.centerSess.end()) {
      older = it->second;
    }
  }
  if (!older || older == sess) return;
  {
    std::lock_guard lock(runsMu_);
    // The same process dialled again.
    if (auto it = sessRuns_.find(older.get()); it != sessRuns_.end() && it->second == m->Run) {
      return;
    }
  }
  if (older->RemoteAddr() == sess->RemoteAddr()) return;
  {
    std::lock_guard lock(waitsMu_);
    // One probe per new session at a time: a repeated "run" message is dropped while the first is
    // being examined.
    if (!probing_.insert(sess.get()).second) return;
  }
  const std::string peer = sess->RemoteID;
  // Capturing `sess` keeps the pointer used as key in probing_ valid until the task has erased it.
  // waitsMu_ is taken after the probe, which needs that mutex itself.
  const bool started = s_.Go([this, older, sess, peer, msg = std::move(*m)] {
    probeAlive(older, sess, peer, msg);
    std::lock_guard lock(waitsMu_);
    probing_.erase(sess.get());
  });
  // A refused task will not reach its own erase, so the mark is removed here.
  if (!started) {
    std::lock_guard lock(waitsMu_);
    probing_.erase(sess.get());
  }
}

void DupGuard::probeAlive(const SessionPtr& older, const SessionPtr& newer,
                          const std::string& peer, const runMsg& m) {
  auto wait = std::make_shared<AliveWait>();
  {
    std::lock_guard lock(waitsMu_);
    // Registered before "alive" is sent, since a quick answer would otherwise find no wait and be
    // lost.
    aliveWaits_[m.Chal] = wait;
  }
  struct Unregister {
    DupGuard& g;
    const std::string& chal;
    const std::shared_ptr<AliveWait>& wait;
    // Covers each return below. The pointer comparison keeps the entry of another probe that
    // registered under the same challenge in the meantime.
    ~Unregister() {
      std::lock_guard lock(g.waitsMu_);
      if (auto it = g.aliveWaits_.find(chal); it != g.aliveWaits_.end() && it->second == wait) {
        g.aliveWaits_.erase(it);
      }
    }
  } unregister{*this, m.Chal, wait};

  runMsg alive;
  alive.Type = "alive";
  alive.Chal = m.Chal;
  if (sendMsg(*older, alive)) return;

  std::optional<runMsg> answer;
  {
    // Waits in short slices so that a stopping service does not wait the whole span.
    const auto until = std::chrono::steady_clock::now() + timing::Of(timing::kAliveWait);
    std::unique_lock lock(wait->mu);
    while (!wait->answer && !s_.Stopping().IsSet()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      wait->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                  until - now, std::chrono::milliseconds(100)));
    }
    answer = std::move(wait->answer);
  }
  // No answer in time means the older session is not shown to be alive. An answer with the newer
  // session's run means both belong to one process. Neither is a duplicate.
  if (!answer || answer->Run == m.Run || !s_.sign) return;
  brova::Result<brova::Bytes> sig = brova::HexDecode(answer->Sig);
  if (!sig) return;
  if (utils::VerifyStrofPublic(peer, aliveDigest(m.Chal, answer->Run), *sig)) return;

  runMsg dup;
  dup.Type = "dup";
  // Run, signature and challenge are passed on as answered, so that the newer process can repeat
  // the check in checkDup. Address, height and connector are there for the text of the notice.
  dup.Run = answer->Run;
  dup.Sig = answer->Sig;
  dup.Chal = m.Chal;
  dup.Addr = older->RemoteAddr();
  dup.H = s_.GetLatestBlockHeight();
  dup.Via = utils::Short(s_.NodeID());
  (void)sendMsg(*newer, dup);
}

void DupGuard::takeAliveResp(brova::ByteView frame) {
  brova::Result<runMsg> m = decode(frame);
  if (!m) return;
  std::shared_ptr<AliveWait> wait;
  {
    std::lock_guard lock(waitsMu_);
    // The shared pointer is copied so that the wait survives the probe's unregistering. An answer
    // arriving that late fills a slot that is no longer read.
    if (auto it = aliveWaits_.find(m->Chal); it != aliveWaits_.end()) wait = it->second;
  }
  if (!wait) return;
  std::lock_guard lock(wait->mu);
  // One slot: a second answer finds it full and is dropped.
  if (wait->answer) return;
  wait->answer = std::move(*m);
  wait->cv.notify_all();
}

void DupGuard::forgetRun(const SessionPtr& sess) {
  if (!sess) return;
  std::lock_guard lock(runsMu_);
  sessRuns_.erase(sess.get());
}

std::string DupGuard::runOf(const SessionPtr& sess) const {
  std::lock_guard lock(runsMu_);
  auto it = sessRuns_.find(sess.get());
  return it == sessRuns_.end() ? std::string() : it->second;
}

size_t DupGuard::runsHeld() const {
  std::lock_guard lock(runsMu_);
  return sessRuns_.size();
}

size_t DupGuard::probesWaiting() const {
  std::lock_guard lock(waitsMu_);
  return aliveWaits_.size();
}

namespace {

// A connector's word as the notice shows it.
std::string printable(std::string_view text) {
  std::string out(text.substr(0, 80));
  for (char& c : out) {
    // The conversion matters where char is signed: bytes from 0x80 up would be negative, fall
    // below 0x20 and turn into "?". As it is they pass unchanged, while a line break in the text
    // becomes "?".
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

std::string dupNotice(std::string_view did, const runMsg& m) {
  return brova::Sprintf(
      "This DID (%s) is already running elsewhere: seen at %s via connector %s at H_%d.\n"
      "This run stopped. Stop the other one first, then start this one again.\n",
      utils::Short(did), printable(m.Addr), printable(m.Via), m.H);
}

// The file can be read and written by its owner alone. The result of writing it is discarded, so a
// failed write does not keep the notice from the log.
void dupExit(const std::string& notice) {
  (void)brova::WriteFileAtomic(dupFile(), std::string_view(notice), 0600);
  // No clean-up runs: the stores' commits are durable already, and other tasks still run;
  // the notice ends the log.
  brova::log::Lastf5(3, "_DUP_ %s", notice);
}

}  // namespace service
