#include "service/payload/oc_bit.h"

#include <memory>

#include "brova/network/address.h"
#include "service/peers/peers_layer.h"
#include "service/peers/row_cache.h"
#include "service/peers/sessions.h"

namespace service {

uint8_t ocBit(PeersLayer& s, std::string_view ip, const std::string& id) {
  const std::shared_ptr<blockchain::Node> row = ownRow(s);
  if (!row || !row->Connectors) return 0;
  const std::vector<std::string>& col = *row->Connectors;
  for (size_t i = 0; i < col.size() && i < 8; ++i) {
    std::string did, addr;
    if (!colEntryAddr(s, col[i], did, addr)) continue;
    if (!id.empty() && id == did) return static_cast<uint8_t>(1u << i);
    if (ip.empty()) continue;
    const auto hp = brova::network::SplitHostPort(addr);
    if (hp && hp->host == ip) return static_cast<uint8_t>(1u << i);
  }
  return 0;
}

}  // namespace service
