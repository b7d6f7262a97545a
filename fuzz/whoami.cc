// The "whoami" exchange: a frame through the connector's answer on a real loopback session of
// a full server, and through the asking side's reading of an answer.
//
// Whatever the bytes: a frame that decodes with a nonce is answered exactly once, with its
// nonce, the asker's address as observed and a clock; anything else gets no answer. An answer
// that the asking side accepts carries the asked nonce, and a refused one says "answer not
// ours: ".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/json.h"
#include "harness.h"
#include "served_chain.h"
#include "service/peers/observed_addr.h"
#include "service/service.h"

namespace {

using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

vimo_fuzz::ServedChain& Shared() {
  static vimo_fuzz::ServedChain st("whoami", "tcp://127.0.0.1:7781", 0);
  return st;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("ask", R"({"type":"whoami","nonce":"00112233445566778899aabbccddeeff"})");
  w.Write("answer", R"({"type":"whoami","nonce":"00112233445566778899aabbccddeeff",)"
                    R"("observed":"198.18.0.9:40312","connector_end":"198.18.0.1:28633",)"
                    R"("answered_at_ms":1700000000123,"more":[1,2]})");
  w.Write("empty_nonce", R"({"type":"whoami","nonce":""})");
  w.Write("nonce_number", R"({"type":"whoami","nonce":5})");
  w.Write("broken", R"({"type":"whoami","nonce":")");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vimo_fuzz::ServedChain& st = Shared();
  brova::Result<service::whoamiMsg> asked = brova::json::Decode<service::whoamiMsg>(text);
  if (brova::Error err = service::answerWhoami(*st.s, st.served, brova::ByteView(data, size))) {
    Wrong("the answer was not sent", err.Message());
  }
  const std::vector<std::string> answers = st.Answer();
  if (!asked || asked->Nonce.empty()) {
    if (!answers.empty()) Wrong("a malformed whoami was answered", Hex(brova::ByteView(data, size)));
  } else {
    if (answers.size() != 1) Wrong("a whoami not answered once", Hex(brova::ByteView(data, size)));
    brova::Result<service::whoamiMsg> back = service::whoamiAnswerOf(answers[0], asked->Nonce);
    if (!back || back->Observed != st.served->RemoteAddr() || back->AnsweredAtMs == 0) {
      Wrong("an answer without the nonce, the observed address or the clock", answers[0]);
    }
  }
  brova::Result<service::whoamiMsg> read = service::whoamiAnswerOf(text, kNonce);
  if (read && read->Nonce != kNonce) Wrong("an answer of another nonce taken", text);
  if (!read && !read.error().Message().starts_with("answer not ours: ")) {
    Wrong("a refused answer without its reason", read.error().Message());
  }
  return 0;
}
