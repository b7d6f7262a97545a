// The duplicate-run guard's frames ("run", "alive", "alive_resp", "dup") through both sides
// of a full server's guard on a real loopback session: the connector's takeRun and
// takeAliveResp, the client's answerAlive and checkDup.
//
// Whatever the bytes: a "run" is recorded for the session only with a run and a challenge,
// and the record goes with forgetRun; no frame leaves a probe waiting; an "alive" with a
// challenge is answered exactly once, with this run's ID, the challenge and a proof that
// verifies, and any other gets no answer; no "dup" is taken whose challenge is not this
// process's own or whose run ID is this run's (no input can forge the challenge's MAC, so
// none is taken at all); a frame that decodes encodes back to one that decodes the same.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "harness.h"
#include "served_chain.h"
#include "service/core/registries.h"
#include "service/peers/dup_guard.h"
#include "service/rows/node_topology.h"
#include "service/service.h"
#include "utils/bls.h"

namespace {

using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

vimo_fuzz::ServedChain& Shared() {
  static vimo_fuzz::ServedChain st("run_msg", "tcp://127.0.0.1:7783", 0);
  return st;
}

// Whether `sig` is a proof of life of this node over `digest`. A BLS signature is unique per
// key and message, so once one of the node's own signatures has verified against its ID (the
// pairing check, once per process), a proof verifies exactly when it is the node's signature
// of that digest: a byte comparison, instead of two pairings per input.
bool ProvesLife(const service::Service& s, brova::ByteView digest, brova::ByteView sig) {
  static const bool keyOK = [&] {
    const brova::ByteView probe = vimo_fuzz::AsBytes("vimo-fuzz run_msg key check");
    brova::Result<brova::Bytes> own = s.sign->Sign(probe);
    return own && !utils::VerifyStrofPublic(s.NodeID(), probe, *own);
  }();
  if (!keyOK) Wrong("the node's own signature does not verify against its ID");
  brova::Result<brova::Bytes> own = s.sign->Sign(digest);
  return own && std::equal(own->begin(), own->end(), sig.begin(), sig.end());
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("run", R"({"type":"run","run":"00112233445566778899aabbccddeeff",)"
                 R"("chal":"ffeeddccbbaa99887766554433221100.0123456789abcdef0123456789abcdef"})");
  w.Write("alive", R"({"type":"alive","chal":"ffeeddccbbaa99887766554433221100.0123"})");
  w.Write("alive_resp", R"({"type":"alive_resp","run":"aa","chal":"c","sig":"0a0b"})");
  w.Write("dup", R"({"type":"dup","run":"aa","chal":"ffeeddccbbaa99887766554433221100.)"
                 R"(0123456789abcdef0123456789abcdef","sig":"00","addr":"198.18.0.7:40001",)"
                 R"("h":812,"via":"ab12cd"})");
  w.Write("empty_run", R"({"type":"run","run":"","chal":"c"})");
  w.Write("h_text", R"({"type":"dup","h":"x"})");
  w.Write("broken", R"({"type":"run","run":)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const brova::ByteView frame(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  vimo_fuzz::ServedChain& st = Shared();
  service::DupGuard& guard = dynamic_cast<service::NodeTopology&>(*st.s->topology).dupGuard();
  brova::Result<service::runMsg> m = brova::json::Decode<service::runMsg>(text);

  if (m) {
    brova::Result<service::runMsg> back =
        brova::json::Decode<service::runMsg>(brova::json::Encode(*m));
    if (!back || back->Type != m->Type || back->Run != m->Run || back->Chal != m->Chal ||
        back->Sig != m->Sig || back->Addr != m->Addr || back->H != m->H || back->Via != m->Via) {
      Wrong("a runMsg that does not encode back", text);
    }
  }

  // The connector's side. The served session's peer has no centre session: nothing to probe.
  guard.takeRun(st.served, frame);
  const bool recorded = m && !m->Run.empty() && !m->Chal.empty();
  if (guard.runOf(st.served) != (recorded ? m->Run : std::string())) {
    Wrong("a run recorded against its frame", text);
  }
  if (guard.runsHeld() != (recorded ? 1u : 0u)) Wrong("a run held for no session", text);
  guard.forgetRun(st.served);
  if (guard.runsHeld() != 0) Wrong("a run outlived forgetRun", text);
  guard.takeAliveResp(frame);
  if (guard.probesWaiting() != 0) Wrong("a probe waits without a run", text);

  // The client's side.
  guard.answerAlive(st.served, frame);
  const std::vector<std::string> answers = st.Answer();
  const std::string& ownRun = service::programRegistries().runID;
  if (m && !m->Chal.empty()) {
    if (answers.size() != 1) Wrong("an alive not answered once", Hex(frame));
    brova::Result<service::runMsg> resp = brova::json::Decode<service::runMsg>(answers[0]);
    if (!resp || resp->Type != "alive_resp" || resp->Run != ownRun || resp->Chal != m->Chal) {
      Wrong("an answer without this run or the challenge", answers[0]);
    }
    brova::Result<brova::Bytes> sig = brova::HexDecode(resp->Sig);
    if (!sig || !ProvesLife(*st.s, service::aliveDigest(m->Chal, ownRun), *sig)) {
      Wrong("a proof of life that does not verify", answers[0]);
    }
  } else if (!answers.empty()) {
    Wrong("an alive without a challenge answered", Hex(frame));
  }
  if (guard.checkDup(frame)) Wrong("a dup taken without this process's challenge", text);
  if (m && service::ownChal(m->Chal)) Wrong("a challenge taken as this process's own", text);
  return 0;
}
