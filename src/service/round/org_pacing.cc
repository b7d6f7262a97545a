/*
 * Turns two rows of the worker queue into one interleaved send list and works it off on a
 * background task by a fixed schedule. orgDisseminate first checks this node's role, then builds
 * the plan and decodes both envelopes, and hands all of it to the task by move. The position of an
 * item in the plan decides when it is sent, since paceOffset maps the index to a delay from the
 * common start.
 */
#include "service/round/org_pacing.h"

#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "blockchain/store/tip.h"
#include "brova/log/log.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "service/net/envelope.h"
#include "service/round/round_layer.h"
#include "service/peers/unicast.h"

namespace service {

namespace {

using Row = std::vector<blockchain::WorkerPair>;

std::vector<std::string> Destinations(const Row& row, const std::string& self) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const blockchain::WorkerPair& p : row) {
    // The insert stands last, so only IDs that pass the other tests are recorded, and the first
    // appearance of a repeated ID fixes its place.
    if (p.PK.empty() || p.PK == self || !taken.insert(p.PK).second) continue;
    out.push_back(p.PK);
  }
  return out;
}

bool InRow(const Row& row, const std::string& did) {
  for (const blockchain::WorkerPair& p : row) {
    if (p.PK == did) return true;
  }
  return false;
}

// An encoded envelope with its decoded form, which unicast needs for the message's life.
struct Frame {
  brova::Bytes raw;
  UDPMessage m;
};

// The own frame of the tip of height h, as its envelope's bytes decode.
std::optional<Frame> FrameOf(std::optional<OrgFrame> own) {
  // No frame, empty bytes and an envelope that does not decode all end as nullopt, so one unusable
  // kind does not stop the other from being sent.
  if (!own || own->raw.empty()) return std::nullopt;
  std::optional<brova::Bytes> raw = std::move(own->raw);
  brova::Result<UDPMessage> m = net::decodeEnvelope(*raw);
  if (!m) return std::nullopt;
  return Frame{std::move(*raw), std::move(*m)};
}

}  // namespace

std::vector<OrgPaceItem> orgPacePlan(const std::vector<Row>& queue, const std::string& self) {
  const std::vector<std::string> sigs =
      queue.size() >= 3 ? Destinations(queue[2], self) : std::vector<std::string>{};
  const std::vector<std::string> hellos =
      queue.size() >= 2 ? Destinations(queue[1], self) : std::vector<std::string>{};
  std::vector<OrgPaceItem> plan;
  // Signatures to A, B, C and a hello to X give: sig A, hello X, sig B, sig C.
  for (size_t i = 0; i < sigs.size() || i < hellos.size(); ++i) {
    if (i < sigs.size()) plan.push_back({true, sigs[i]});
    if (i < hellos.size()) plan.push_back({false, hellos[i]});
  }
  return plan;
}

brova::Duration paceOffset(size_t i) {
  using std::chrono::milliseconds;
  // Item 2 is due at 2 * 1000 - 500 = 1500 ms; item 0 needs its own case because the formula would
  // give -500.
  const milliseconds nominal = i == 0 ? milliseconds(0)
                               : i == 1 ? milliseconds(500)
                                        : milliseconds(int64_t(i) * 1000 - 500);
  return std::chrono::duration_cast<brova::Duration>(nominal) / timing::Divisor();
}

void orgDisseminate(RoundLayer& s, uint32_t h) {
  if (!s.chain || !s.Latest()) return;
  const std::vector<Row> queue = blockchain::SnapshotWorkerQueue(*s.chain).rows;
  const std::string self = s.NodeID();
  // The size test must come before queue[2] is read.
  if (!actsAsWQM(queue, self) || queue.size() < 3 || !InRow(queue[2], self)) return;
  std::vector<OrgPaceItem> plan = orgPacePlan(queue, self);
  // An empty plan has to end here, because plan.size() - 1 below would wrap around.
  if (plan.empty()) return;
  std::optional<Frame> sig = FrameOf(organizerSigFrame(s, ourBlockAt(s, h)));
  std::optional<Frame> hello = FrameOf(organizerHelloFrame(s, ourBlockAt(s, h)));
  if (!sig && !hello) return;
  size_t nSig = 0;
  for (const OrgPaceItem& it : plan) nSig += it.sig;
  const double last = std::chrono::duration<double>(paceOffset(plan.size() - 1)).count();
  brova::log::Lvlf5("_ORGPACE_ H:%d org-sig %d + org-hello %d destinations, last at %.1f s", h,
                    nSig, plan.size() - nSig, last);
  // Offsets count from now: a slow send shortens the next wait.
  const brova::MonoTime start = s.clock.Mono();
  // The service is captured by reference and must outlive the task; the plan and the frames belong
  // to the task alone.
  s.Go([&s, plan = std::move(plan), sig = std::move(sig), hello = std::move(hello), start] {
    for (size_t i = 0; i < plan.size(); ++i) {
      const std::optional<Frame>& f = plan[i].sig ? sig : hello;
      // A missing kind is skipped without moving the others forward: item i keeps its own due
      // time.
      if (!f) continue;
      // A false result ends the whole task, and the destinations still left get nothing.
      if (!SleepUntil(s.clock, start + paceOffset(i), s.Stopping())) return;
      unicast(s, plan[i].pk, f->raw, f->m);
    }
  });
}

}  // namespace service
