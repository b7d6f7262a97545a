#include "service/intake/fork_store.h"

#include "blockchain/model/hash_rules.h"
#include "brova/log/log.h"
#include "service/intake/cb_intake.h"
#include "service/intake/intake_layer.h"
#include "utils/short_form.h"

namespace service {

namespace {

using utils::Short;

const std::string& senderOf(const blockchain::ClockBlock& cb) {
  static const std::string none;
  return cb.Header ? cb.Header->NodeID : none;
}

}  // namespace

bool ForkStore::keep(const std::shared_ptr<blockchain::ClockBlock>& cb, uint32_t tip) {
  if (!cb || !cb->NewBlock) return false;
  const blockchain::BlockHeader& head = cb->NewBlock->Head();
  if (head.Height <= tip) return false;
  const common::Hash hash = blockchain::BlockHash(head);
  std::lock_guard lock(mu_);
  byHeight_.erase(byHeight_.begin(), byHeight_.upper_bound(tip));
  auto& atHeight = byHeight_[head.Height];
  auto it = atHeight.find(hash);
  if (it != atHeight.end()) {
    it->second = cb;
    return true;
  }
  if (atHeight.size() >= kPerHeight) return false;
  atHeight.emplace(hash, cb);
  return true;
}

ForkCBs ForkStore::take(uint32_t h, const common::Hash& parent) {
  ForkCBs out;
  std::lock_guard lock(mu_);
  auto at = byHeight_.find(h);
  if (at == byHeight_.end()) return out;
  for (auto it = at->second.begin(); it != at->second.end();) {
    if (it->second->NewBlock->Head().PrevHash == parent) {
      out.push_back(std::move(it->second));
      it = at->second.erase(it);
    } else {
      ++it;
    }
  }
  if (at->second.empty()) byHeight_.erase(at);
  return out;
}

size_t ForkStore::countAt(uint32_t h) const {
  std::lock_guard lock(mu_);
  auto at = byHeight_.find(h);
  return at == byHeight_.end() ? 0 : at->second.size();
}

size_t ForkStore::heights() const {
  std::lock_guard lock(mu_);
  return byHeight_.size();
}

bool ForkLines::mark(uint32_t h, const std::string& sender) {
  std::lock_guard lock(mu_);
  if (h != height_) {
    height_ = h;
    senders_.clear();
  }
  return senders_.insert(sender).second;
}

void keepForkCB(IntakeLayer& s, const std::shared_ptr<blockchain::ClockBlock>& cb, uint32_t tip) {
  s.forks.store.keep(cb, tip);
}

ForkCBs takeForkCBs(IntakeLayer& s, uint32_t h, const common::Hash& parent) {
  return s.forks.store.take(h, parent);
}

void replayForkCBs(IntakeLayer& s) {
  const blockchain::BlockPtr tip = s.Latest();
  if (!tip) return;
  const ForkCBs cbs =
      takeForkCBs(s, tip->Head().Height + 1, blockchain::BlockHash(tip->Head()));
  for (const auto& cb : cbs) {
    // The intake logs its refusals itself.
    (void)handleCB(s, cb, true, "", "");
  }
}

void IntakeLayer::replayForkCBs() { service::replayForkCBs(*this); }

void logFork(IntakeLayer& s, const blockchain::ClockBlock& cb, const blockchain::BlockPtr& tip) {
  const uint32_t h = cb.NewBlock ? cb.NewBlock->Head().Height : (cb.Header ? cb.Header->Height : 0);
  const std::string& sender = senderOf(cb);
  if (!s.forks.lines.mark(h, sender)) return;
  const common::Hash parent = cb.NewBlock ? cb.NewBlock->Head().PrevHash : common::Hash{};
  const uint32_t tipH = tip ? tip->Head().Height : 0;
  const common::Hash tipHash = tip ? blockchain::BlockHash(tip->Head()) : common::Hash{};
  const common::Hash tipPrev = tip ? tip->Head().PrevHash : common::Hash{};
  brova::log::Lvlf5("_FORK_ H:%-5d from %s  its parent %s  our latest H:%d %s (prev %s)", h,
                    Short(sender), Short(parent.String()), tipH, Short(tipHash.String()),
                    Short(tipPrev.String()));
}

}  // namespace service
