// The data of an "OCHDR" envelope through a client's header intake (a client service in a
// temporary home, its evidence taking every co-signature it is asked about). Whatever the
// bytes: the evidence is asked at most once per input, only about data within the bounds,
// and the client's header tip never moves down, nor above the height the evidence was asked
// about.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "blockchain/model/records.h"
#include "brova/base/json.h"
#include "full_server.h"
#include "harness.h"
#include "service/colq/client_headers.h"
#include "service/service.h"

namespace {

using vimo_fuzz::Wrong;

class Taking : public service::NoEvidence {
 public:
  bool noteOCSig(uint32_t h, const common::Hash&, const std::string& oc,
                 brova::ByteView sig) override {
    ++asked;
    height = h;
    if (oc.empty() || oc.size() > service::kOCHdrMaxOC || sig.empty() ||
        sig.size() > service::kOCHdrMaxSig) {
      Wrong("asked about a co-signature out of bounds");
    }
    return true;
  }
  std::atomic<int> asked{0};
  std::atomic<uint32_t> height{0};
};

struct Setup {
  std::shared_ptr<Taking> evidence = std::make_shared<Taking>();
  std::shared_ptr<service::Service> s;
  std::unique_ptr<service::ClientHeaders> headers;
  Setup() {
    // Every taken header rewrites its tables, synced: in memory, not on a disk.
    s = vimo_fuzz::FullServer(
        "ochdr", "tcp://127.0.0.1:7781",
        [this](service::Service::Options& o) {
          o.full = false;
          o.evidence = evidence;
          o.remote = std::make_shared<service::NoRemoteQueries>();
        },
        vimo_fuzz::InMemoryBase());
    headers = std::make_unique<service::ClientHeaders>(*s, s->local.path() + ".tables");
  }
};

Setup& Shared() {
  static Setup st;
  return st;
}

std::string Data(uint32_t h, std::string oc, size_t sig) {
  service::OCHdr d;
  d.Hdr = std::make_shared<blockchain::BlockHeader>();
  d.Hdr->Height = h;
  d.Hdr->NodeID = "author";
  d.OC = std::move(oc);
  d.Sig = brova::Bytes(sig, 3);
  return brova::json::Encode(d);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("good", Data(5, std::string(256, 'a'), 64));
  w.Write("sig_257", Data(6, "oc", 257));
  w.Write("oc_513", Data(7, std::string(513, 'b'), 64));
  w.Write("no_header", R"({"oc":"oc","sig":"AQID"})");
  w.Write("null_header", R"({"hdr":null,"oc":"oc","sig":"AQID"})");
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
  const int asked = st.evidence->asked.load();
  const uint32_t before = st.headers->clientTip.load();
  const size_t tasks = st.s->tasks.threads();
  st.headers->takeOCHdr(brova::ByteView(data, size));
  // A new height starts tasks of its own.
  vimo_fuzz::AwaitTasks(*st.s, tasks);
  const int now = st.evidence->asked.load() - asked;
  const uint32_t after = st.headers->clientTip.load();
  if (now > 1) Wrong("the evidence asked twice for one header");
  if (now == 1 && size > service::kOCHdrMaxData) Wrong("oversized data taken");
  if (after < before) Wrong("the header tip moved down");
  if (after != before && (now == 0 || after != st.evidence->height.load())) {
    Wrong("the header tip moved without an accepted co-signature");
  }
  return 0;
}
