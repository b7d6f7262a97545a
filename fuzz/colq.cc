// The column query at both ends. The first input byte picks the end. Even: the rest is a
// frame handed to serveColq of a full server whose chain holds 20 passive blocks, read back
// over a real loopback session; an undecodable frame gets no answer, any other exactly one
// "colq_resp" repeating its nonce and op, and a block only for the height asked. Odd: the
// rest is a frame a connector sends while a request waits in colqOn ("NONCE" in it becomes
// the request's nonce), followed by the proper answer; colqOn returns an answer with the
// request's nonce, never a frame of another type or nonce, and a block only when "blk"
// decodes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/model/block_bytes.h"
#include "blockchain/model/block_time.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/store/block_store.h"
#include "blockchain/store/tip.h"
#include "brova/base/json.h"
#include "harness.h"
#include "served_chain.h"
#include "service/base/timing.h"
#include "service/colq/colq_client.h"
#include "service/colq/colq_server.h"
#include "service/core/colq_msg.h"
#include "service/net/session.h"
#include "service/service.h"

namespace {

using service::colqMsg;
using service::Service;
using service::net::Session;
using vimo_fuzz::Wrong;
namespace asio = boost::asio;

constexpr uint32_t kTip = 20;
// The err of the harness's own answer after the fuzzed frame.
constexpr const char* kProper = "the harness's own answer";

brova::ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Setup = vimo_fuzz::ServedChain;

Setup& Shared() {
  static Setup st("colq", "tcp://127.0.0.1:7773", kTip);
  return st;
}

void Serve(Setup& st, const std::string& frame) {
  if (service::serveColq(*st.s, st.served, View(frame))) Wrong("a reply write failed", frame);
  const std::vector<std::string> frames = st.Answer();
  brova::Result<colqMsg> req = brova::json::Decode<colqMsg>(frame);
  if (!req) {
    if (!frames.empty()) Wrong("an undecodable request answered", frame);
    return;
  }
  if (frames.size() != 1) Wrong("not one answer", frame);
  brova::Result<colqMsg> ans = brova::json::Decode<colqMsg>(frames[0]);
  if (!ans || ans->type != "colq_resp" || ans->nonce != req->nonce || ans->op != req->op) {
    Wrong("an answer that does not repeat the request", frames[0]);
  }
  if (!ans->blk.empty()) {
    blockchain::BlockPtr b = blockchain::BlockFromBytes(ans->blk);
    const uint32_t want = req->op == "tip" ? kTip : req->height;
    if (!b || want > kTip || blockchain::BlockHash(*b) != st.hashes[want]) {
      Wrong("a block not at the height asked", frames[0]);
    }
  }
}

vimo_fuzz::JobTask& Connector() {
  static vimo_fuzz::JobTask task;
  return task;
}

void Ask(Setup& st, std::string frame) {
  Connector().Start([&] {
    brova::Result<brova::Bytes> f = st.served->Recv(std::chrono::seconds(10));
    if (!f) Wrong("no request");
    brova::Result<colqMsg> req = brova::json::Decode<colqMsg>(std::string(f->begin(), f->end()));
    if (!req) Wrong("an undecodable request");
    for (size_t at = frame.find("NONCE"); at != std::string::npos; at = frame.find("NONCE")) {
      frame.replace(at, 5, req->nonce);
    }
    colqMsg proper;
    proper.type = "colq_resp";
    proper.nonce = req->nonce;
    proper.op = req->op;
    proper.err = kProper;
    if (st.served->Send(View(frame), std::chrono::seconds(5)) ||
        st.served->Send(View(brova::json::Encode(proper)), std::chrono::seconds(5))) {
      Wrong("the answers were not sent");
    }
  });
  colqMsg req;
  req.type = "colq";
  req.op = "block";
  service::ColqOutcome out = service::colqOn(*st.peer, req);
  Connector().Join();
  if (out.transport) Wrong("a transport failure on a live session", out.err);
  if (out.ans) {
    if (out.ans->msg.type != "colq_resp") Wrong("an answer of another type", frame);
    if (!out.ans->msg.blk.empty() && out.ans->block == nullptr &&
        blockchain::BlockFromBytes(out.ans->msg.blk) != nullptr) {
      Wrong("a decodable block dropped", frame);
    }
  }
  // The proper answer may still wait: take it, so that the next input starts clean.
  if (out.err != kProper) {
    if (!st.peer->Recv(std::chrono::seconds(10))) Wrong("the proper answer was lost");
  }
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto seed = [&](const std::string& name, uint8_t flags, const std::string& data) {
    w.Write(name, vimo_fuzz::AsBytes(std::string(1, static_cast<char>(flags)) + data));
  };
  seed("block", 0, R"({"type":"colq","nonce":"a","op":"block","height":7})");
  seed("tip", 0, R"({"type":"colq","nonce":"b","op":"tip"})");
  seed("stamps", 0, R"({"type":"colq","nonce":"c","op":"stamps","hs":[1,30,0]})");
  seed("gen", 0, R"({"type":"colq","nonce":"d","op":"gen","id":"ab","height":9,"n":3})");
  seed("pr", 0, R"({"type":"colq","nonce":"e","op":"pr","pr":{"op":"wallet","pk":"ab"}})");
  seed("bad_height", 0, R"({"type":"colq","nonce":"f","op":"block","height":"x"})");
  seed("answer", 1, R"({"type":"colq_resp","nonce":"NONCE","op":"block","blk":"AAAA"})");
  seed("other_nonce", 1, R"({"type":"colq_resp","nonce":"x","op":"block"})");
  seed("not_json", 1, "{\"type\":");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Shared();
  Connector();  // made after the chain it answers on, so that it ends first
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& st = Shared();
  std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    Serve(st, frame);
  } else {
    Ask(st, std::move(frame));
  }
  return 0;
}
