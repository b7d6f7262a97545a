/*
 * Turns session and relay messages into JSON bytes and back. Both encoders check the envelope
 * first and then embed it as raw JSON. The decoders hand over records whose fields the caller
 * still has to judge, except that decodeToFrame drops incomplete frames itself. Nothing here keeps
 * state between calls.
 */
#include "service/net/session_messages.h"

#include "brova/base/format.h"
#include "brova/base/json_reader.h"

namespace service::net {

namespace {

// The view borrows the bytes without copying them, so it must not outlive b.
std::string_view Text(brova::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

brova::Bytes Bytes(const std::string& s) { return brova::Bytes(s.begin(), s.end()); }

brova::Error CheckEmbeddable(brova::ByteView env) {
  if (env.empty()) return brova::Error::New("empty envelope");
  return brova::json::Validate(Text(env));
}

}  // namespace

brova::Result<std::string> sessionMsgType(brova::ByteView frame) {
  brova::Result<syncEnvelope> e = brova::json::Decode<syncEnvelope>(Text(frame));
  if (!e) return brova::Fail(brova::Errorf("unmarshal envelope: %w", e.error()));
  return std::move(e->Type);
}

brova::Result<brova::Bytes> encodeSessionEnvelope(std::string_view type, brova::ByteView env,
                                                  std::string_view to) {
  if (brova::Error err = CheckEmbeddable(env)) return brova::Fail(std::move(err));
  sessionEnvelope m;
  m.Type = std::string(type);
  m.Env = brova::json::RawJSON(Text(env));
  m.To = std::string(to);
  return Bytes(brova::json::Encode(m));
}

brova::Result<sessionEnvelope> decodeSessionEnvelope(brova::ByteView frame) {
  return brova::json::Decode<sessionEnvelope>(Text(frame));
}

brova::Result<brova::Bytes> encodeToFrame(std::string_view to, brova::ByteView env) {
  if (brova::Error err = CheckEmbeddable(env)) return brova::Fail(std::move(err));
  toFrame f;
  f.Type = "TO";
  f.To = std::string(to);
  f.Env = brova::json::RawJSON(Text(env));
  return Bytes(brova::json::Encode(f));
}

std::optional<toFrame> decodeToFrame(brova::ByteView datagram) {
  brova::Result<toFrame> f = brova::json::Decode<toFrame>(Text(datagram));
  // The result is tested before it is dereferenced. A frame like {"type":"TO","to":"x"} is dropped
  // for want of an env, while Type is not looked at here.
  if (!f || f->To.empty() || f->Env.empty()) return std::nullopt;
  return std::move(*f);
}

}  // namespace service::net
