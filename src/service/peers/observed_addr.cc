/*
 * Finds out which address this node's connectors see it under, and answers the same question for
 * other nodes. observedAddr takes candidates from the node's own row, runs one probeConnector per
 * candidate in parallel while holding whoamiMu, and joins their result lines into one text. Each
 * probe dials its own session and accepts only a reply that echoes its nonce. answerWhoami is the
 * replying side, while deliverWhoami hands a frame to the inbox registered in whoamiWait under its
 * nonce.
 */
#include "service/peers/observed_addr.h"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "blockchain/registry/registry.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/log/log.h"
#include "service/base/timing.h"
#include "service/net/session.h"
#include "service/peers/columns.h"
#include "service/peers/peers_layer.h"
#include "service/peers/sessions.h"
#include "utils/rng.h"
#include "utils/short_form.h"

namespace service {

namespace {

std::string textOf(brova::ByteView frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// The view borrows the text's memory, so the string must outlive every use of it.
brova::ByteView bytesOf(const std::string& text) {
  return brova::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

// The inbox holds one frame at most: until take empties it, a further frame is refused and the
// first one stays.
bool WhoamiInbox::offer(brova::Bytes frame) {
  std::lock_guard lock(mu_);
  if (!q_.empty()) return false;
  q_.push_back(std::move(frame));
  return true;
}

bool WhoamiInbox::take(brova::Bytes& out) {
  std::lock_guard lock(mu_);
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

std::string clockText(brova::Time t) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const int64_t day = 86'400'000;
  // The second modulo keeps times before the epoch in range: -1 ms gives 86399999, shown as
  // 23:59:59.999, where a plain remainder would stay negative.
  const int64_t of = ((ms % day) + day) % day;
  return brova::Sprintf("%02d:%02d:%02d.%03d", of / 3'600'000, of / 60'000 % 60, of / 1000 % 60,
                        of % 1000);
}

brova::Result<whoamiMsg> whoamiAnswerOf(std::string_view text, std::string_view nonce) {
  brova::Result<whoamiMsg> answer = brova::json::Decode<whoamiMsg>(text);
  if (!answer) return brova::Fail(brova::Errorf("answer not ours: %v", answer.error()));
  if (answer->Nonce != nonce) return brova::Fail(brova::Errorf("answer not ours: %v", brova::Error()));
  return answer;
}

brova::Result<probeResult> probeConnector(PeersLayer& s, const std::string& id,
                                          std::string_view addr) {
  brova::Result<SessionPtr> dialled =
      net::Dial(s.NodeID(), syncAddr(addr), timing::Of(timing::kColDial), "", sessionKeys(s),
                sessionHooks(s), &s.Stopping());
  if (!dialled) return brova::Fail(brova::Errorf("session: %v", dialled.error()));
  const SessionPtr sess = *dialled;
  // Closes the session on every return below, failures included.
  struct Closer {
    const SessionPtr& sess;
    ~Closer() { sess->Close(); }
  } closer{sess};
  // The address comes from a column entry, so the peer's ID is compared before anything is asked
  // of it.
  if (sess->RemoteID != id) {
    return brova::Fail(brova::Errorf("answered as %s, not %s", utils::Short(sess->RemoteID),
                                     utils::Short(id)));
  }
  probeResult r;
  r.age = "one-shot";
  r.localEnd = sess->LocalAddr();
  std::array<uint8_t, 16> nonce{};
  utils::Rng.Fill(nonce);
  whoamiMsg ask;
  ask.Type = "whoami";
  ask.Nonce = brova::HexEncode(brova::ByteView(nonce.data(), nonce.size()));
  r.req = brova::json::Encode(ask);
  r.sentAt = s.clock.Now();
  // The round trip is measured on the monotonic clock, so a wall-clock step cannot distort it;
  // sentAt and recvAt serve only for display. Read before Send, it includes the sending time.
  const brova::MonoTime sentMono = s.clock.Mono();
  if (brova::Error err = sess->Send(bytesOf(r.req), timing::Of(timing::kSessionSend))) {
    return brova::Fail(brova::Errorf("send: %v", err));
  }
  brova::Result<brova::Bytes> frame = sess->Recv(timing::Of(timing::kWhoamiWait));
  if (!frame) {
    return brova::Fail(brova::Errorf("no answer within %v (connector on an older build?)",
                                     timing::Of(timing::kWhoamiWait)));
  }
  r.recvAt = s.clock.Now();
  r.rtt = s.clock.Mono() - sentMono;
  r.resp = textOf(*frame);
  brova::Result<whoamiMsg> answer = whoamiAnswerOf(r.resp, ask.Nonce);
  if (!answer) return brova::Fail(answer.error());
  r.observed = answer->Observed;
  return r;
}

brova::Result<std::string> observedAddr(PeersLayer& s) {
  brova::Result<blockchain::NodePtr> own =
      s.chain ? blockchain::GetPKById(*s.chain, s.NodeID())
              : brova::Result<blockchain::NodePtr>(blockchain::NodePtr{});
  if (!own || !*own) {
    return brova::Fail(brova::Error::New(
        "myip: this node is not registered yet — no .Connectors connector to ask"));
  }
  struct Candidate {
    std::string id, addr;
  };
  std::vector<Candidate> cands;
  for (const std::string& entry : columnOf(**own)) {
    Candidate c;
    if (!colEntryAddr(s, entry, c.id, c.addr) || c.id == s.NodeID()) continue;
    cands.push_back(std::move(c));
  }
  if (cands.empty()) {
    return brova::Fail(brova::Error::New("myip: .Connectors is empty — no connector to ask"));
  }
  // Taken only once there are candidates, so the early failures above do not wait for a running
  // round.
  std::lock_guard round(s.whoami.whoamiMu);
  // Sized before the tasks start: each one writes only its own slot, which needs no lock and keeps
  // the lines in column order whichever probe ends first.
  std::vector<std::string> lines(cands.size());
  {
    // Every probe waits on its own session; the round lasts as long as the slowest.
    std::vector<std::jthread> probes;
    probes.reserve(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
      probes.emplace_back([&s, &cands, &lines, i] {
        const Candidate& c = cands[i];
        const std::string sid = utils::Short(c.id);
        brova::Result<probeResult> r = probeConnector(s, c.id, c.addr);
        if (!r) {
          lines[i] = brova::Sprintf("fail|%s|%s|%v", sid, c.addr, r.error());
          brova::log::Lvlf5("myip: connector %s@%s did not answer: %v", sid, c.addr, r.error());
          return;
        }
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(r->rtt).count();
        // The round trip is printed in milliseconds with one decimal: 12345 microseconds become
        // 12.3.
        lines[i] = brova::Sprintf("ok|%s|%s|%s|%.1f|%s|%s|%s|%s|%s|%s", sid, c.addr, r->observed,
                                  static_cast<double>(us) / 1000.0, r->age, r->localEnd,
                                  clockText(r->sentAt), clockText(r->recvAt), r->req, r->resp);
        brova::log::Lvlf5("myip: connector %s@%s sees this node at %s (local end %s, RTT %v, "
                          "session age %s)",
                          sid, c.addr, r->observed, r->localEnd, r->rtt, r->age);
      });
    }
  }
  std::string out = "registered|" + (*own)->Address + "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// Sends the asker's own message back with three fields filled in, so its nonce returns unchanged
// and whoamiAnswerOf can match it. A malformed request yields an empty error, not a failure.
brova::Error answerWhoami(PeersLayer& s, const SessionPtr& sess, brova::ByteView frame) {
  brova::Result<whoamiMsg> msg = brova::json::Decode<whoamiMsg>(textOf(frame));
  if (!msg || msg->Nonce.empty()) {
    brova::log::Lvlf5("SyncServer: malformed whoami from %s — ignored", sess->RemoteAddr());
    return {};
  }
  msg->Observed = sess->RemoteAddr();
  msg->ConnectorEnd = sess->LocalAddr();
  msg->AnsweredAtMs = s.clock.UnixNano() / 1'000'000;
  return sendMsg(*sess, *msg);
}

void deliverWhoami(PeersLayer& s, brova::ByteView frame, const std::string& from) {
  brova::Result<whoamiMsg> msg = brova::json::Decode<whoamiMsg>(textOf(frame));
  if (!msg) return;
  std::shared_ptr<WhoamiInbox> ch;
  {
    std::lock_guard lock(s.whoami.whoamiWaitMu);
    auto it = s.whoami.whoamiWait.find(msg->Nonce);
    // Knowing the nonce is not enough: the frame must also come from the sender the waiter
    // recorded.
    if (it == s.whoami.whoamiWait.end() || it->second.from != from) return;
    // Copying the shared pointer keeps the inbox alive if its entry is removed meanwhile, and lets
    // offer run after whoamiWaitMu is released.
    ch = it->second.ch;
  }
  if (ch) (void)ch->offer(brova::Bytes(frame.begin(), frame.end()));
}

}  // namespace service
