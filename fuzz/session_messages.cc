// The session loop's message decoding: the "type" read of every session message, the
// "envelope" message and the "TO" relay frame.
//
// Whatever the bytes: a frame that decodes as an envelope message has a type, the same one
// the type read gives; an envelope message or a "TO" frame that decodes encodes again into
// bytes that decode to the same fields, the carried envelope copied byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.h"
#include "service/net/session_messages.h"

namespace {

using brova::ByteView;
using namespace service::net;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("ping", R"({"type":"ping"})");
  w.Write("envelope", R"({"type":"envelope","env":{"type":"DDHELLO","data":{},"height":3}})");
  w.Write("envelope_to", R"({"type":"envelope","env":{"type":"TX","data":{}},"to":"abc"})");
  w.Write("envelope_null", R"({"type":"envelope","env":null,"to":""})");
  w.Write("envelope_bad_to", R"({"type":"envelope","env":1,"to":2})");
  w.Write("to_frame", R"({"type":"TO","to":"abc","env":{"type":"DDHELLO","data":{},"height":1}})");
  w.Write("to_frame_no_env", R"({"type":"TO","to":"abc"})");
  w.Write("alarm", R"({"type":"alarm","cb":{"node_id":"n","height":4}})");
  w.Write("type_number", R"({"type":5})");
  w.Write("broken", R"({"type":"envelope","env":{)");
}

std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView frame(data, size);
  brova::Result<std::string> type = sessionMsgType(frame);
  if (brova::Result<sessionEnvelope> e = decodeSessionEnvelope(frame)) {
    if (!type || *type != e->Type) Wrong("an envelope message without its type", Hex(frame));
    if (!e->Env.empty()) {
      brova::Result<brova::Bytes> again = encodeSessionEnvelope(e->Type, e->Env, e->To);
      if (!again) Wrong("a decoded envelope does not encode", Hex(frame));
      brova::Result<sessionEnvelope> back = decodeSessionEnvelope(*again);
      if (!back || back->Type != e->Type || back->To != e->To ||
          Text(back->Env) != Text(e->Env)) {
        Wrong("an envelope message does not round-trip", Hex(frame));
      }
    }
  }
  if (std::optional<toFrame> f = decodeToFrame(frame)) {
    if (f->To.empty() || f->Env.empty()) Wrong("a \"TO\" frame without to or env", Hex(frame));
    brova::Result<brova::Bytes> again = encodeToFrame(f->To, f->Env);
    if (!again) Wrong("a decoded \"TO\" frame does not encode", Hex(frame));
    std::optional<toFrame> back = decodeToFrame(*again);
    if (!back || back->To != f->To || Text(back->Env) != Text(f->Env)) {
      Wrong("a \"TO\" frame does not round-trip", Hex(frame));
    }
  }
  return 0;
}
