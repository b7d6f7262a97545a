// Shared by the online evidence tests: a quiet full server in a temporary home whose own row
// names connectors holding fixture keys, each registered as a full server on its own
// 127.0.0.x address; the connectors' co-signatures; blocks at chosen heights.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blockchain/ledger/paycheck.h"
#include "blockchain/model/hash_rules.h"
#include "service/row_test_util.h"
#include "service/rows/node_signed.h"
#include "service/service.h"
#include "service/service_test_util.h"

namespace celltest {

using blockchain::Node;

// The loopback address of connector i.
inline std::string ConnectorIP(size_t i) { return "127.0.0." + std::to_string(20 + i); }

class CellWorld {
 public:
  // A full server whose row names the first `inColumn` of `connectors` keys (none: no row).
  explicit CellWorld(size_t connectors, size_t inColumn, bool withRow = true)
      : oc(connectors) {
    service::Service::Options o = servicetest::Options(keys, true);
    o.rounds = false;
    s = servicetest::Build(std::move(o));
    if (!s) return;
    std::vector<std::pair<Node, blockchain::Attr>> rows;
    std::vector<std::string> column;
    for (size_t i = 0; i < connectors; ++i) {
      rows.push_back({rowtest::Signed(oc[i], true, ConnectorIP(i) + ":17939"),
                      blockchain::Attr::REGISTRATION});
      if (i < inColumn) column.push_back(oc[i].id() + "|1");
    }
    if (withRow) rows.push_back({Own(column), blockchain::Attr::REGISTRATION});
    rowtest::Write(*s, std::move(rows));
  }
  std::string me() const { return s->NodeID(); }
  // Connector i's co-signature of (h, hash) for this node.
  brova::Bytes Sig(size_t i, uint32_t h, const common::Hash& hash) const {
    return SigBy(oc[i], oc[i].id(), h, hash);
  }
  // The key's signature of the cell message naming `as`.
  brova::Bytes SigBy(const rowtest::Key& key, const std::string& as, uint32_t h,
                     const common::Hash& hash) const {
    const common::Hash msg = blockchain::CellMsg(h, me(), as, hash);
    return *key.k.Sign(msg);
  }

  servicetest::Home home;
  servicetest::Keys keys;
  std::vector<rowtest::Key> oc;
  std::shared_ptr<service::Service> s;

 private:
  Node Own(std::vector<std::string> column) {
    utils::BlsSign self(keys.service);
    Node n;
    n.ID = self.DID();
    n.IsFull = true;
    n.Address = "127.0.0.9:17939";
    n.Connectors = std::move(column);
    n.Hash = service::hashData(n);
    n.Signature = *self.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
    return n;
  }
};

// A block at height h, told apart from its rivals by `salt`.
inline blockchain::BlockPtr BlockAt(uint32_t h, int64_t salt = 0) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Height = h;
  b->Header->Timestamp = 1'700'000'000 + salt;
  return b;
}
inline common::Hash HashOf(const blockchain::BlockPtr& b) { return blockchain::BlockHash(*b); }

}  // namespace celltest
