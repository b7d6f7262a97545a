// Op "call" at a connector. The first input byte picks the function (one of the 23 the
// whitelist admits, or a name it does not); the rest is the raw JSON input handed to
// serveCall of a full server whose chain holds 8 passive blocks. Every answer holds an
// output or an error, never both; a refusal ("call: ...") carries no label, any other answer
// the server's tip, and a name outside the list is always "call: unknown function".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "blockchain/model/hash_rules.h"
#include "brova/base/json.h"
#include "harness.h"
#include "served_chain.h"
#include "service/colq/call_server.h"
#include "service/colq/call_whitelist.h"
#include "service/core/colq_msg.h"

namespace {

using vimo_fuzz::Wrong;

constexpr uint32_t kTip = 8;

constexpr std::array<std::string_view, 24> kNames = {
    "WQAt",        "VerifyFinalized", "VerifyPayload", "PackCore",       "ChooseNewNode",
    "ROSet",       "GetPKById",       "PKAsOf",        "PKRegHeight",    "Read_Height",
    "PKLastCB",    "FullSeeds",       "AddrOf",        "MatchAddress",   "ShortestUnique",
    "NamesOf",     "NameOf",          "IPStatus",      "IPList",         "IPHeldByOther",
    "nAt",         "ConnectorPick",   "CentersOf",     "NotAFunction"};

vimo_fuzz::ServedChain& Shared() {
  static vimo_fuzz::ServedChain st("call", "tcp://127.0.0.1:7774", kTip);
  return st;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const std::string did = "\"" + std::string(256, 'a') + "\"";
  const std::array<std::string, 24> inputs = {
      R"({"h":3,"u":0})",
      R"({"payload":{"height":2},"signer_node_id":"ab"})",
      R"({"p":{"height":2},"h":0})",
      R"({"rows":[],"target":4,"h":5})",
      R"({"h":3,"u":2})",
      R"({"h":3,"u":1,"roh":"AAAA"})",
      did,
      R"({"id":"ab","h":2})",
      did,
      "3",
      did,
      "null",
      did,
      R"("127.0.0")",
      did,
      did,
      R"("alice")",
      R"({"ip":"10.0.0.1","n":2})",
      "{}",
      R"({"ip":"10.0.0.1","id":"ab"})",
      R"({"h":3,"p":10009})",
      R"({"center":"ab","h":3,"taken":["cd"]})",
      did,
      "1"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    w.Write(std::string(kNames[i]), vimo_fuzz::AsBytes(std::string(1, static_cast<char>(i)) + inputs[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vimo_fuzz::ServedChain& st = Shared();
  service::colqMsg req;
  req.op = "call";
  req.fn = std::string(kNames[data[0] % kNames.size()]);
  req.in = brova::json::RawJSON(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  service::colqMsg resp;
  service::serveCall(*st.s, resp, req);
  const std::string in(req.in.text());
  if (!resp.out.empty() && !resp.err.empty()) Wrong("an output and an error", in);
  if (!service::callAllowed(req.fn) && resp.err != service::kCallUnknown) {
    Wrong("a name outside the list not refused", req.fn);
  }
  const bool refused = resp.err.rfind("call: ", 0) == 0;
  const bool labelled = resp.tiph != 0 || !resp.tip.empty();
  if (refused) {
    if (labelled) Wrong("a refusal with a label", in);
  } else {
    // Nothing appends here: every answer is the chain's, at the tip.
    const common::Hash& h = st.hashes[kTip];
    if (resp.tiph != kTip || resp.tip != brova::Bytes(h.begin(), h.end())) {
      Wrong("an answer not labelled with the tip", in);
    }
    if (resp.out.empty() == resp.err.empty()) Wrong("neither output nor error", in);
  }
  return 0;
}
