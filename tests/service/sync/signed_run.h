// Runs of signed active blocks for the sync tests. A few keys are full servers from genesis
// (servicetest::DrawnFromGenesis); each block is authored by one the queue's first row holds
// at its height, and carries the registration of a fresh client's row committed by one the
// committer row of its label holds, and a transfer from its author to its committer signed
// by the author, its header signed by its author. One block may carry a bad signature, of its
// header, its row, its committer or its transfer: a valid signature over another message,
// which only the pairing check finds.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/model/block_time.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/format.h"
#include "blockchain/rules/worker_queue.h"
#include "service/base/timing.h"
#include "service/registry_rows.h"
#include "service/row_test_util.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace synctest {

enum class BadSig { kNone, kHeader, kRow, kCommitter, kTX };

class SignedAuthors {
 public:
  // Registers the keys as full servers at height 0, where the draws of the first heights look
  // (the blocks of a run register clients only, so they stay the draws' only choice).
  void Register(blockchain::BlockChain& bc) {
    for (const rowtest::Key& k : keys_) servicetest::DrawnFromGenesis(bc, k.id());
    ASSERT_FALSE(blockchain::WQRebuilt(bc));
  }

  // n blocks on `tip`; the block at index `bad` carries the bad signature of kind `kind`.
  std::vector<blockchain::BlockPtr> Run(blockchain::BlockChain& bc, const blockchain::BlockPtr& tip,
                                        size_t n, size_t bad = 0, BadSig kind = BadSig::kNone) {
    static const brova::Bytes other = {'o', 't', 'h', 'e', 'r'};
    std::vector<blockchain::BlockPtr> run;
    blockchain::BlockPtr prev = tip;
    for (size_t i = 0; i < n; ++i) {
      const bool spoilt = i == bad && kind != BadSig::kNone;
      const uint32_t label = prev->Head().Height;
      const auto [author, committer] = Drawn(bc, label);
      if (author == nullptr || committer == nullptr) {
        ADD_FAILURE() << "none of the keys is drawn for H_" << label + 1;
        return run;
      }
      const rowtest::Key joiner;
      auto p = std::make_shared<blockchain::Payload>();
      p->Height = label;
      blockchain::Node row = rowtest::Signed(joiner, /*full=*/false);
      if (spoilt && kind == BadSig::kRow) row.Signature = *joiner.k.Sign(other);
      p->Nodes.push_back(std::move(row));
      p->Attrs.push_back(blockchain::Attr::REGISTRATION);
      blockchain::TX tx;
      tx.From = author->id();
      tx.To = committer->id();
      tx.Balance = 1 + i;  // one transfer per block, each its own
      const common::Hash txHash = blockchain::BlockHash(tx);
      tx.Signature = spoilt && kind == BadSig::kTX
                         ? *author->k.Sign(other)
                         : *author->k.Sign(brova::ByteView(txHash.data(), txHash.size()));
      p->TXs.push_back(std::move(tx));
      p->CommitterID = committer->id();
      const common::Hash digest = *blockchain::OrgDigest(p.get());
      p->CommitterSig = spoilt && kind == BadSig::kCommitter
                            ? *committer->k.Sign(other)
                            : *committer->k.Sign(brova::ByteView(digest.data(), digest.size()));
      p->Hash = *blockchain::PayloadHash(*p);
      auto b = std::make_shared<blockchain::Block>();
      b->Payload = p;
      const int64_t stamp = blockchain::TsAddMs(
          prev->Head().Timestamp, service::timing::Ms(service::timing::kHeightSpacing));
      *b->Header = *blockchain::ActiveHeader(label + 1, *p, author->id(), stamp,
                                             blockchain::BlockHash(*prev));
      const common::Hash hh = blockchain::BlockHash(*b->Header);
      b->Signature = spoilt && kind == BadSig::kHeader
                         ? *author->k.Sign(other)
                         : *author->k.Sign(brova::ByteView(hh.data(), hh.size()));
      run.push_back(b);
      prev = b;
    }
    return run;
  }

  // The keys drawn for the block on `label`: the author from the queue's first row and the
  // committer from the committer row (null where none of the keys stands).
  std::pair<const rowtest::Key*, const rowtest::Key*> Drawn(blockchain::BlockChain& bc,
                                                             uint32_t label) const {
    const brova::Result<blockchain::WQAtOut> queue = blockchain::WQAt(bc, label);
    const brova::Result<blockchain::DIDList> committers = blockchain::OrganizerRow(bc, label);
    return {queue && !queue->Rows.empty() ? In(queue->Rows[0]) : nullptr,
            committers ? In(*committers) : nullptr};
  }

 private:
  // The first key the row holds.
  const rowtest::Key* In(const std::vector<std::string>& row) const {
    for (const rowtest::Key& k : keys_) {
      if (std::find(row.begin(), row.end(), k.id()) != row.end()) return &k;
    }
    return nullptr;
  }

  const std::vector<rowtest::Key> keys_ = std::vector<rowtest::Key>(4);
};

// The gate's refusal of block b for its bad signature, as the check of that block alone
// words it.
inline std::string BadSigRefusal(const blockchain::BlockPtr& b, BadSig kind) {
  const uint32_t h = b->Head().Height;
  if (kind == BadSig::kRow) {
    const blockchain::Node& row = b->Payload->Nodes.at(0);
    const brova::Error err = utils::VerifyStrofPublic(
        row.ID, brova::ByteView(row.Hash.data(), row.Hash.size()), row.Signature);
    return brova::Sprintf("sync block rejected at H_%d: VerifySyncedBlock: %s row signature: %v",
                          h, utils::Short(row.ID), err);
  }
  if (kind == BadSig::kTX) {
    const blockchain::TX& tx = b->Payload->TXs.at(0);
    const common::Hash th = blockchain::BlockHash(tx);
    const brova::Error err = utils::VerifyStrofPublic(
        tx.From, brova::ByteView(th.data(), th.size()), tx.Signature);
    return brova::Sprintf(
        "sync block rejected at H_%d: VerifySyncedBlock: H_%d TX of %s: signature not the DID's "
        "the subject names: %v",
        h, h, utils::Short(tx.From), err);
  }
  if (kind == BadSig::kCommitter) {
    const blockchain::Payload& p = *b->Payload;
    const common::Hash digest = *blockchain::OrgDigest(&p);
    const brova::Error err = utils::VerifyStrofPublic(
        p.CommitterID, brova::ByteView(digest.data(), digest.size()), p.CommitterSig);
    return brova::Sprintf(
        "sync block rejected at H_%d: VerifySyncedBlock: H_%d committer %s: signature: %v", h, h,
        utils::Short(p.CommitterID), err);
  }
  const common::Hash hh = blockchain::BlockHash(*b->Header);
  const brova::Error err = utils::VerifyStrofPublic(
      b->Head().NodeID, brova::ByteView(hh.data(), hh.size()), *b->Signature);
  return brova::Sprintf("sync block rejected at H_%d: VerifySyncedBlock: invalid signature for %s: %v",
                        h, b->Head().NodeID, err);
}

}  // namespace synctest
