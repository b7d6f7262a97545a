// A full server on a real chain in a temporary home, with colleagues registered as full
// servers at height 1 and the tip at height 20, so that the organizer-message handlers reach
// every check; and the help to sign as a colleague. For the fuzz harnesses and the benchmarks
// (no test framework); it sets ZORVANE_HOME and ZORVANE_DATA_PATH, so make it before any
// other thread runs.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain/chain_append.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/rules/draws.h"
#include "blockchain/rules/proofs.h"
#include "blockchain/rules/worker_queue.h"
#include "blockchain/store/registries.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"
#include "pellan/program_setup.h"
#include "service/service.h"
#include "testing/genesis_block.h"
#include "testing/node_identity.h"
#include "utils/bls.h"

namespace testutil {



class OrganizerNode {
 public:
  static constexpr uint32_t kTip = 20;

  explicit OrganizerNode(int colleagues = 4) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vimo-fuzz-org-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    home_ = pattern;
    ::setenv("ZORVANE_HOME", home_.c_str(), 1);
    const std::string data = home_ + "/state";
    std::filesystem::create_directories(data);
    ::setenv("ZORVANE_DATA_PATH", data.c_str(), 1);
    pellan::SetUpProgram();
    // The draw cache is the process's: an earlier chain of this process may have filled it.
    blockchain::drawCache().Forget();

    const brova::Bn256KeyPair own = utils::NewBlsKeyPair();
    auto identity = testutil::OwnIdentity(own);
    service::Service::Options o;
    o.identity = identity;
    o.full = true;
    o.udpPort = "0";
    // The neighbours' features stay out: nothing is sent anywhere.
    auto made = service::Service::Create(std::move(o));
    if (!made) std::abort();
    s = *made;

    std::vector<blockchain::Node> rows;
    for (int i = 0; i < colleagues; ++i) {
      keys.push_back(std::make_unique<utils::BlsSign>(utils::NewBlsKeyPair()));
      blockchain::Node n;
      n.ID = keys.back()->DID();
      n.IsFull = true;
      n.Address = "127.0.2." + std::to_string(10 + i) + ":17939";
      n.RegHeight = n.AddrHeight = 1;
      n.Connectors.emplace();
      n.Hash[0] = static_cast<uint8_t>(i + 1);
      n.Signature = brova::Bytes(64, 0x22);
      rows.push_back(std::move(n));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    if (!blockchain::Append_Block(*s->chain, Next(std::move(rows)))) std::abort();
    while (s->GetLatestBlockHeight() < kTip) {
      if (!blockchain::Append_Block(*s->chain, Next({}))) std::abort();
    }
  }

  ~OrganizerNode() {
    s->Stop();
    s.reset();
    ::unsetenv("ZORVANE_DATA_PATH");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  OrganizerNode(const OrganizerNode&) = delete;
  OrganizerNode& operator=(const OrganizerNode&) = delete;

  // A colleague that attends h; null when none does.
  const utils::BlsSign* Attending(uint32_t h) const {
    brova::Result<blockchain::DIDList> row = blockchain::OrganizerRow(*s->chain, h + 2);
    for (const auto& k : keys) {
      if (row && std::ranges::find(*row, k->DID()) != row->end()) return k.get();
    }
    return nullptr;
  }
  // The colleague of the list that attends h (the first when none does).
  const utils::BlsSign& Colleague(uint32_t h) const {
    const utils::BlsSign* k = Attending(h);
    return k != nullptr ? *k : *keys[0];
  }
  static brova::Bytes SignDD(const utils::BlsSign& k, uint32_t h, const common::Hash& hc) {
    const common::Hash msg = blockchain::DDMessage(h, hc);
    return *k.Sign(brova::ByteView(msg.data(), msg.size()));
  }

  std::shared_ptr<service::Service> s;
  std::vector<std::unique_ptr<utils::BlsSign>> keys;

 private:
  blockchain::BlockPtr Next(std::vector<blockchain::Node> rows) {
    return GenesisBlockOn(*s->Latest(), std::move(rows));
  }

  std::string home_;
};

// The one node of a process (the fuzz harnesses'), made by the first call.
inline OrganizerNode& SharedOrganizerNode() {
  static OrganizerNode node;
  return node;
}

}  // namespace testutil
