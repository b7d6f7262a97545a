// Chain records with every part filled in, for the seeds of the codec harnesses.
#pragma once

#include <memory>
#include <string>

#include "blockchain/model/genesis.h"
#include "blockchain/model/records.h"

namespace vimo_fuzz {

inline blockchain::TX SampleTX() {
  blockchain::TX tx;
  tx.From = std::string(256, 'a');
  tx.To = "alice";
  tx.Balance = 150000000;
  tx.Runs = {{"oc", 3, 9}};
  tx.OCSig = brova::Bytes(64, 1);
  blockchain::Attend a;
  a.DID = std::string(256, 'b');
  a.H = 8;
  a.HC[0] = 1;
  a.Sig = brova::Bytes(64, 2);
  tx.Att = {a};
  tx.Signature = brova::Bytes(64, 3);
  return tx;
}

// Calls fn(name, record) for a genesis, a passive and an active block, a node row, a
// transaction, a clock block, a name record and a payroll query.
template <class Fn>
void ForEachChainSample(Fn&& fn) {
  std::shared_ptr<blockchain::Block> genesis = blockchain::GetGenesisBlock();
  // The genesis payload lists every founder; two keep the seed small.
  if (genesis->Payload && genesis->Payload->Founders.size() > 2) {
    genesis->Payload->Founders.resize(2);
  }
  fn("genesis_block", *genesis);

  blockchain::Block passive;
  passive.Header->Height = 5;
  passive.Header->PrevHash[3] = 9;
  fn("passive_block", passive);

  blockchain::Node node;
  node.ID = std::string(256, 'd');
  node.IsFull = true;
  node.Address = "127.0.0.1:7770";
  node.Connectors = std::vector<std::string>{"x"};
  node.Centers = {"c"};
  node.Signature = brova::Bytes(64, 5);
  node.Names = {"bob"};
  node.NamesHeight = 2;
  fn("node", node);

  blockchain::Block active;
  active.Header->Type = 1;
  active.Header->Height = 6;
  active.Header->Timestamp = 1766110915123456789;
  active.Header->NodeID = std::string(256, 'c');
  active.Signature = brova::Bytes(64, 4);
  active.Payload = std::make_shared<blockchain::Payload>();
  active.Payload->Height = 5;
  active.Payload->Nodes = {node};
  active.Payload->Attrs = {blockchain::Attr::REGISTRATION};
  active.Payload->TXs = {SampleTX()};
  active.Payload->Replay = {{blockchain::kReplayTX, 0, {4, 1, {}}}};
  active.Payload->Hist = {{4, common::Hash{}}};
  fn("active_block", active);
  fn("tx", SampleTX());

  blockchain::ClockBlock cb;
  cb.Header->NodeID = std::string(256, 'e');
  cb.Header->Height = 7;
  cb.Header->IsFull = true;
  cb.Header->Version = blockchain::kVersion;
  cb.Header->OrgSigs = {SampleTX().Att[0]};
  cb.Signature = brova::Bytes(64, 6);
  cb.NewBlock = std::make_shared<blockchain::Block>(passive);
  cb.Counts.PKs = 1;
  fn("clock_block", cb);

  blockchain::DNHashValue dn;
  dn.DN.Name = "bob";
  dn.DN.Key = "k";
  dn.Height = 3;
  dn.State = true;
  fn("dn_hash_value", dn);

  blockchain::PRQuery q;
  q.Op = "list";
  q.TXs = {SampleTX()};
  fn("pr_query", q);
}

}  // namespace vimo_fuzz
