/*
 * Derives the founders' list, the universe hash and the genesis block from built-in texts. Each is
 * a function-local static that the first caller builds, so the block can draw on the list and the
 * hash without any start-up order.
 */
#include "blockchain/model/genesis.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "blockchain/model/hash_rules.h"
#include "blockchain/model/network_data.h"
#include "brova/log/log.h"

namespace blockchain {

namespace {

struct FounderTables {
  std::vector<std::string> list;
  std::set<std::string, std::less<>> set;
};

const FounderTables& Tables() {
  static const FounderTables tables = [] {
    FounderTables t;
    const std::string_view text = FoundersText();
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      // The two are equal when only white space was left, so a trailing newline adds no empty
      // founder.
      if (j > i) t.list.emplace_back(text.substr(i, j - i));
      i = j;
    }
    t.set.insert(t.list.begin(), t.list.end());
    return t;
  }();
  return tables;
}

Block BuildGenesis() {
  auto payload = std::make_shared<Payload>();
  payload->Height = 0;
  Node row;
  row.ID = Genesis_NodeID();
  row.IsFull = true;
  row.Address = std::string(GenesisAddress());
  // Present but empty; HashNode writes nothing for it, just as for an absent list.
  row.Connectors.emplace();
  payload->Nodes.push_back(std::move(row));
  payload->Attrs = {Attr::REGISTRATION};
  payload->Founders = Founders();
  // Hashed once the rows, attributes and founders are in place, since it covers them all; one
  // attribute per row is required or it fails.
  auto hash = PayloadHash(*payload);
  if (!hash) brova::log::Fatal("get genesis error");
  payload->Hash = *hash;

  auto header = ActiveHeader(0, *payload, Genesis_NodeID(), 0, UniverseHash());
  if (!header) brova::log::Fatal("get genesis error");
  Block b;
  b.Header = std::make_shared<BlockHeader>(*header);
  b.Signature = Bytes{0x00};  // no key signs the genesis block
  b.Payload = std::move(payload);
  return b;
}

}  // namespace

const std::vector<std::string>& Founders() { return Tables().list; }

bool IsFounder(std::string_view did) {
  std::string key(did);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only the asked DID is lowered, so a founder is found if the built-in text has it in lower
  // case.
  return Tables().set.contains(key);
}

// Needs at least one founder in the built-in text, as front() of an empty list is undefined.
const std::string& Genesis_NodeID() { return Founders().front(); }

const brova::Error& ErrOursMoreBeautiful() {
  static const brova::Error err =
      brova::Error::New("our block at the split is the more beautiful: kept");
  return err;
}

const common::Hash& UniverseHash() {
  static const common::Hash h = Sha256(UniverseText());
  return h;
}

std::shared_ptr<Block> GetGenesisBlock() {
  // Built once; every caller gets its own deep copy.
  static const Block prototype = BuildGenesis();
  return std::make_shared<Block>(Copy(prototype));
}

}  // namespace blockchain
