/*
 * Decides which DID keeps an IP and logs the rows that lose it. ipFCFSHolder looks first in the
 * claims of the caller's pass, then in the chain's index, and an empty answer means that no other
 * holder was found. With a holder in hand, noteIPRefused writes one line for the pair as long as
 * IPRefusals remembers it. ipCrossCheck stands apart: it only reports and changes no row.
 */
#include "service/rows/ip_fcfs.h"

#include "blockchain/handle/registries.h"
#include "blockchain/model/column_entry.h"
#include "blockchain/registry/ip_index.h"
#include "brova/log/log.h"
#include "service/rows/rows_layer.h"
#include "utils/short_form.h"

namespace service {

bool IPRefusals::first(const std::string& rowID, const std::string& holder) {
  std::string key = rowID + "|" + holder;
  std::lock_guard lock(mu_);
  if (!seen_.insert(key).second) return false;
  order_.push_back(std::move(key));
  // The size is tested after the insert, so the set reaches 65537 before the oldest pair goes. A
  // forgotten pair counts as new when it comes back.
  if (order_.size() > kMaxIPRefusals) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

size_t IPRefusals::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::string ipFCFSHolder(RowsLayer& s, const blockchain::Node& row,
                         const std::map<std::string, std::string>& claimed) {
  if (!row.IsFull) return "";
  const std::string ip = blockchain::ipOf(row.Address);
  if (ip.empty()) return "";
  // A claim of the row's own DID says nothing: the chain's index decides then.
  if (auto it = claimed.find(ip); it != claimed.end() && it->second != row.ID) return it->second;
  if (!s.chain) return "";
  return blockchain::IPHeldByOther(*s.chain, ip, row.ID);
}

void noteIPRefused(RowsLayer& s, std::string_view where, const blockchain::Node& row,
                   const std::string& holder) {
  // The pair holds no IP, so a row that moves to another IP of the same holder adds no second
  // line.
  if (!s.ipFCFSRefused.first(row.ID, holder)) return;
  brova::log::Lvlf5("_IPFCFS_ %s: %s claims %s, held first by %s — refused (one ingressable IP, one DID)",
                    where, utils::Short(row.ID), blockchain::ipOf(row.Address), utils::Short(holder));
}

void ipCrossCheck(RowsLayer& s, uint32_t h) {
  if (!s.chain || blockchain::NoDB.load()) return;
  const std::vector<std::string> found = blockchain::IPCrossCheck();
  if (found.empty()) {
    brova::log::Lvlf5("_IPCHECK_ H:%d IP.DB ↔ PKDB: every ingressable IP one DID, every full DID one IP", h);
    return;
  }
  std::string joined;
  for (size_t i = 0; i < found.size(); ++i) joined += (i ? "; " : "") + found[i];
  brova::log::Lvlf5("_IPCHECK_ H:%d %d violation(s): %s", h, found.size(), joined);
}

}  // namespace service
