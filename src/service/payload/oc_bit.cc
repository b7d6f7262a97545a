/*
 * Turns a sender into one bit of a byte: bit i stands for entry i of the node's own connector
 * list, matched by id or by host, and 0 means no match. The resolved entries are kept until the
 * row or the tip changes. The mutex covers only the exchange of the pointer, so two tasks may
 * build the same column at once, and the last one stored stays.
 */
#include "service/payload/oc_bit.h"

#include <optional>

#include "brova/network/address.h"
#include "service/peers/peers_layer.h"
#include "service/peers/row_cache.h"
#include "service/peers/sessions.h"

namespace service {

uint8_t ColumnBits::ocBit(PeersLayer& s, std::string_view ip, const std::string& id) {
  const std::shared_ptr<blockchain::Node> row = ownRow(s);
  if (!row || !row->Connectors) return 0;
  const uint32_t tip = s.tipH();
  std::shared_ptr<const Column> col;
  {
    std::lock_guard lock(mu_);
    col = kept_;
  }
  if (!col || col->row != row || col->tip != tip) {
    auto made = std::make_shared<Column>();
    made->row = row;
    made->tip = tip;
    const std::vector<std::string>& entries = *row->Connectors;
    for (size_t i = 0; i < entries.size() && i < 8; ++i) {
      std::string did, addr;
      if (!colEntryAddr(s, entries[i], did, addr)) {
        // The empty slot keeps positions aligned: if entry 1 can't be resolved, entry 2 still
        // answers 1 << 2 = 4.
        made->at.emplace_back();
        continue;
      }
      const auto hp = brova::network::SplitHostPort(addr);
      made->at.push_back(Entry{std::move(did), hp ? hp->host : ""});
    }
    col = made;
    std::lock_guard lock(mu_);
    kept_ = col;
  }
  for (size_t i = 0; i < col->at.size(); ++i) {
    const std::optional<Entry>& e = col->at[i];
    if (!e) continue;
    // Slots are tried in order, so a host match in slot 0 wins over an id match in slot 3.
    if (!id.empty() && id == e->did) return static_cast<uint8_t>(1u << i);
    if (!ip.empty() && !e->host.empty() && ip == e->host) return static_cast<uint8_t>(1u << i);
  }
  return 0;
}

}  // namespace service
