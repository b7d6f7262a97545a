// "REFUSED" envelope data through a full server's receiver of refused-block reports (a chain
// in a temporary home, this node the only worker-queue member, a fixed key as the author of
// the seeds' blocks). The input goes in twice: as a datagram from the reporter's registered
// IP and over the reporter's session. Whatever the bytes: contests.txt only ever grows by
// whole REPORTED records (a head line and SIG lines, nothing a reason could forge), at most
// one per input and none for data above 1 MiB, and the chain stays as it was.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/registry/registry.h"
#include "blockchain/rules/worker_queue.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/json.h"
#include "full_server.h"
#include "harness.h"
#include "service/base/helpers.h"
#include "service/service.h"
#include "service/sync/refused_reports.h"
#include "utils/bls.h"

namespace {

using vimo_fuzz::Wrong;

const utils::BlsSign& Author() {
  static const utils::BlsSign a(brova::Bn256()->KeyPairOf(bn256::Scalar::FromUint64(0x7ef05ed)));
  return a;
}

// The reporter: a registered full server at 127.0.0.7.
const std::string& Reporter() {
  static const std::string r = utils::BlsSign(brova::Bn256()->KeyPairOf(
                                                  bn256::Scalar::FromUint64(0x7ef0)))
                                   .DID();
  return r;
}

struct Setup {
  std::shared_ptr<service::Service> s;
  std::string contests;
  Setup() {
    s = vimo_fuzz::FullServer("refused", "tcp://127.0.0.1:7785");
    contests = service::nodeDataDir() + "/contests.txt";
    blockchain::Node row;
    row.ID = Reporter();
    row.IsFull = true;
    row.Address = "127.0.0.7:17939";
    row.RegHeight = 1;
    row.AddrHeight = 1;
    row.Connectors.emplace();
    if (blockchain::pkInsert(*s->chain, row)) Wrong("the reporter's row");
    std::unique_lock lock(s->chain->chainLock);
    s->chain->WorkerQueue = {blockchain::Pairs({s->NodeID()}), {}, {}};
  }
};

Setup& Shared() {
  static Setup st;
  return st;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A signed block at h with a payload naming a committer.
blockchain::BlockPtr Signed(uint32_t h, uint32_t salt) {
  auto b = std::make_shared<blockchain::Block>();
  b->Header->Type = 1;
  b->Header->Height = h;
  b->Header->NodeID = Author().DID();
  b->Header->Timestamp = 1'800'000'000'000'000'000 + salt;
  b->Payload = std::make_shared<blockchain::Payload>();
  b->Payload->Height = h - 1;
  b->Payload->CommitterID = "committer";
  b->Payload->CommitterSig = {0xc0, 0x33};
  const common::Hash hh = blockchain::BlockHash(*b->Header);
  b->Signature = *Author().Sign(brova::ByteView(hh.data(), hh.size()));
  return b;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  auto data = [](const blockchain::BlockPtr& b, std::string why, std::string reporter,
                 uint32_t dh = 0) {
    return brova::json::Encode(service::RefusedMsg{b->Head().Height + dh,
                                                   blockchain::BlockToBytes(b.get()),
                                                   std::move(why), std::move(reporter)});
  };
  w.Write("valid", data(Signed(5, 1), "payload hash mismatch", Reporter()));
  w.Write("why_newline", data(Signed(5, 2), "x\nCONTEST forged\nSIG H 1 a b c d", Reporter()));
  w.Write("why_513", data(Signed(5, 3), std::string(513, 'w'), Reporter()));
  w.Write("other_height", data(Signed(5, 4), "w", Reporter(), 1));
  w.Write("other_reporter", data(Signed(5, 5), "w", Author().DID()));
  w.Write("no_block", R"({"h":5,"block":"","why":"w","reporter":"r"})");
  w.Write("empty", "{}");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& st = Shared();
  const uint32_t tip = st.s->tipH();
  const size_t before = Lines(st.contests).size();
  const brova::ByteView in(data, size);
  st.s->fork->handleRefused(in, "127.0.0.7", "");
  st.s->fork->handleRefused(in, "", Reporter());
  const std::vector<std::string> lines = Lines(st.contests);
  size_t heads = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    if (lines[i].starts_with("REPORTED ")) {
      ++heads;
    } else if (!lines[i].starts_with("SIG H ") || i == before) {
      Wrong("a line of a report that is not its head or a SIG line", lines[i]);
    }
  }
  if (heads > 1) Wrong("one report recorded twice");
  if (heads == 1 && size > service::kRefusedDataMax) Wrong("oversized data recorded");
  if (st.s->tipH() != tip) Wrong("a report moved the chain");
  return 0;
}
