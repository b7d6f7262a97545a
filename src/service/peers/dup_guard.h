// The guard against one DID running in two processes at once. Every client announces a run
// ID and a fresh challenge ("run") on each column session it dials. A connector that already
// holds a centre session of that DID from another place asks the older session to prove it
// is alive ("alive"); when the older process answers ("alive_resp") with its DID's signature
// over the newer run's challenge and its own run ID, the connector hands that proof to the
// newer process ("dup"), which checks it itself, writes "dup.txt" and ends with exit
// status 3. The older process keeps running.
//
// A challenge is a fresh nonce, ".", and the nonce's MAC under the process's challenge key,
// so a process knows its own challenges without remembering them, and a "dup" captured in
// an earlier run (other key) is never taken.
//
// Thread safety: DupGuard's tables each have their own mutex, held only for one map access;
// takeRun and takeAliveResp run on a session handler's task, each probe on a task of its
// own (at most AliveWait plus one send), answerAlive on a task of its own, takeDup on the
// client's reading task. The service's tasks end before the guard goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {

// The guard's one session message: "run", "alive", "alive_resp" or "dup".
struct runMsg {
  std::string Type;
  std::string Run;   // a run ID
  std::string Chal;  // a challenge
  std::string Sig;   // a proof of life, hex
  std::string Addr;  // the older session's remote address as the connector sees it
  uint32_t H = 0;    // the connector's latest height
  std::string Via;   // the connector's DID, short form

  BROVA_RECORD(runMsg, "service.runMsg",
               BROVA_FIELD(Type, "type"),
               BROVA_FIELD(Run, "run", brova::kOmitEmpty),
               BROVA_FIELD(Chal, "chal", brova::kOmitEmpty),
               BROVA_FIELD(Sig, "sig", brova::kOmitEmpty),
               BROVA_FIELD(Addr, "addr", brova::kOmitEmpty),
               BROVA_FIELD(H, "h", brova::kOmitEmpty),
               BROVA_FIELD(Via, "via", brova::kOmitEmpty));
};

// The first 16 bytes of HMAC-SHA256 under the challenge key over the nonce's text, as 32
// lower-case hex characters.
std::string chalMAC(std::string_view nonce);
// A fresh challenge of this process: nonce "." MAC (65 characters).
std::string newChal();
// Whether c is a challenge this process made (the MAC compared in constant time).
bool ownChal(std::string_view c);
// The digest a proof of life signs: SHA-256 of "alive|" + chal + "|" + run.
brova::Bytes aliveDigest(std::string_view chal, std::string_view run);

class DupGuard {
 public:
  explicit DupGuard(PeersLayer& s) : s_(s) {}
  DupGuard(const DupGuard&) = delete;
  DupGuard& operator=(const DupGuard&) = delete;

  // ---- Client side ----

  // Sends "run" with the own run ID and a new challenge (a send error is ignored).
  void sendRun(const SessionPtr& sess);
  // Answers an "alive" with the own proof of life; a frame without a challenge, or a node
  // without a signer, gets no answer.
  void answerAlive(const SessionPtr& sess, brova::ByteView frame);
  // A "dup" that checkDup accepts writes the notice, logs it and ends the process (status
  // 3); any other is ignored without a line.
  void takeDup(const SessionPtr& sess, brova::ByteView frame);
  // The notice of an acceptable "dup": another process of this DID proved it is alive.
  std::optional<std::string> checkDup(brova::ByteView frame) const;

  // ---- Connector side ----

  // A client's "run": remembered for its session; when another place holds this DID's centre
  // session, that session is probed on a task of its own, at most one probe per newer
  // session at a time (a client repeating "run" starts no more tasks).
  void takeRun(const SessionPtr& sess, brova::ByteView frame);
  // An "alive_resp": to the probe waiting on its challenge, if any and not served already.
  void takeAliveResp(brova::ByteView frame);
  // The session ended: its run ID goes.
  void forgetRun(const SessionPtr& sess);
  // The probe: "alive" on the older session, at most AliveWait for the answer, and, when the
  // answer is the peer's proof from another run, "dup" on the newer session.
  void probeAlive(const SessionPtr& older, const SessionPtr& newer, const std::string& peer,
                  const runMsg& m);

  // The run ID announced on a session ("" for none); the number of sessions with one and
  // of probes waiting.
  std::string runOf(const SessionPtr& sess) const;
  size_t runsHeld() const;
  size_t probesWaiting() const;

 private:
  // One probe's one-slot queue.
  struct AliveWait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<runMsg> answer;  // guarded by mu
  };

  PeersLayer& s_;
  mutable std::mutex runsMu_;
  std::map<const Session*, std::string> sessRuns_;  // guarded by runsMu_
  mutable std::mutex waitsMu_;
  std::map<std::string, std::shared_ptr<AliveWait>> aliveWaits_;  // guarded by waitsMu_
  std::set<const Session*> probing_;  // guarded by waitsMu_: newer sessions being probed for
};

// The notice text of a "dup" frame's fields for this node's DID. The connector's words (addr,
// via) are not covered by the proof: control characters become "?" and each is cut to 80
// characters before they reach the file and the log.
std::string dupNotice(std::string_view did, const runMsg& m);
// Writes the notice to dupFile() (mode 0600, crash-safe; a write error is ignored), logs
// "_DUP_ " and the notice, flushes the output and ends the process with status 3 at once.
[[noreturn]] void dupExit(const std::string& notice);

}  // namespace service
