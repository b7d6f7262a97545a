// Shared by the tests of row admission, staging and one IP one DID: node rows signed by real
// keys, and blocks carrying rows written onto a service's chain (the registry and the IP
// index take them as the chain's own appends do).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "blockchain/handle_test_util.h"
#include "blockchain/model/records.h"
#include "service/rows/node_signed.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "utils/bls.h"

namespace rowtest {

using blockchain::Attr;
using blockchain::Node;

// A node's key: its DID names it.
struct Key {
  utils::BlsSign k{utils::NewBlsKeyPair()};
  const std::string& id() const { return k.DID(); }
};

// The row as its owner signs it (the hash covers ID, persona and domain).
inline Node Signed(const utils::BlsSign& key, bool full, std::string address = "",
                   std::vector<std::string> column = {}, std::string domain = "") {
  Node n;
  n.ID = key.DID();
  n.IsFull = full;
  n.Address = std::move(address);
  n.Connectors = std::move(column);
  n.Domain = std::move(domain);
  n.Hash = service::hashData(n);
  n.Signature = *key.Sign(brova::ByteView(n.Hash.data(), n.Hash.size()));
  return n;
}
inline Node Signed(const Key& key, bool full, std::string address = "",
                   std::vector<std::string> column = {}, std::string domain = "") {
  return Signed(key.k, full, std::move(address), std::move(column), std::move(domain));
}

// A registered row as the chain holds it, with its three heights.
inline Node Registered(const Key& key, bool full, std::string address, uint32_t reg,
                       uint32_t addr, uint32_t col, std::vector<std::string> column = {},
                       std::string domain = "") {
  Node n = Signed(key, full, std::move(address), std::move(column), std::move(domain));
  n.RegHeight = reg;
  n.AddrHeight = addr;
  n.ConnectorsHeight = col;
  return n;
}

// One block on the tip carrying the rows with their codes.
inline void Write(service::Service& s, std::vector<std::pair<Node, Attr>> rows) {
  ASSERT_TRUE(s.writeBlockToDisk(blockchain::handletest::MakeBlock(*s.Latest(), std::move(rows))));
}

// A service for these tests: no rounds, whose cleaning would empty the pools under test.
inline std::shared_ptr<service::Service> Quiet(const servicetest::Keys& keys, bool full,
                                               const brova::Clock* clock = nullptr) {
  return servicetest::BuildQuiet(keys, full, clock);
}

}  // namespace rowtest
