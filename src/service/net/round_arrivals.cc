/*
 * Keeps two separate logs of the running round, the authors of ranked messages and the clock-block
 * traffic, and tells whether a node id is a client's. Each log has its own mutex and its own
 * reset, so a round start has to call both t2Reset and cbRoundReset. Readers get copies taken
 * under the lock, which later arrivals do not change.
 */
#include "service/net/round_arrivals.h"

#include <algorithm>

namespace service::net {

void RoundArrivals::t2NoteArrival(const UDPMessage& m, std::string_view author) {
  if (m.Type != types::kOrganized && m.Type != types::kSigned) return;
  std::lock_guard lock(t2Mu_);
  auto it = t2_.find(m.Type);
  if (it == t2_.end()) it = t2_.emplace(m.Type, std::set<std::string>{}).first;
  it->second.emplace(author);
}

void RoundArrivals::t2Reset() {
  std::lock_guard lock(t2Mu_);
  t2_.clear();
}

std::set<std::string> RoundArrivals::t2Authors(std::string_view type) const {
  std::lock_guard lock(t2Mu_);
  auto it = t2_.find(type);
  return it == t2_.end() ? std::set<std::string>{} : it->second;
}

void RoundArrivals::cbNoteArrival(const blockchain::ClockBlock& cb) {
  if (cb.Header == nullptr || cb.NewBlock == nullptr || cb.NewBlock->Header == nullptr) return;
  CBArrival a{cb.Header->NodeID, cb.NewBlock->Header->PrevHash};
  std::lock_guard lock(cbMu_);
  // Unlike the author sets, this list keeps repeats, so the caller must pass a clock block only
  // once.
  cbs_.push_back(std::move(a));
}

void RoundArrivals::cbNoteForward() {
  std::lock_guard lock(cbMu_);
  ++forwards_;
}

void RoundArrivals::cbNotePushed(int64_t n) {
  std::lock_guard lock(cbMu_);
  pushes_ += n;
}

void RoundArrivals::cbRoundReset() {
  std::lock_guard lock(cbMu_);
  cbs_.clear();
  forwards_ = 0;
  pushes_ = 0;
}

std::vector<CBArrival> RoundArrivals::cbArrivals() const {
  std::lock_guard lock(cbMu_);
  return cbs_;
}

int64_t RoundArrivals::forwards() const {
  std::lock_guard lock(cbMu_);
  return forwards_;
}

int64_t RoundArrivals::pushes() const {
  std::lock_guard lock(cbMu_);
  return pushes_;
}

bool isClientPK(const NodeView& node, std::string_view id) {
  const WorkerQueueRows queue = node.workerQueue();
  const bool member = std::any_of(queue.begin(), queue.end(), [&](const auto& row) {
    return std::any_of(row.begin(), row.end(),
                       [&](const blockchain::WorkerPair& m) { return m.PK == id; });
  });
  // Membership decides first: a queue member without a dial address is a client even if its
  // registry row says full server, and that row is not read.
  if (member) return node.dialAddr(id).empty();
  auto row = node.nodeRow(id);
  if (row == nullptr) return false;
  return !row->IsFull;
}

}  // namespace service::net
