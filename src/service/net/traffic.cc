/*
 * Sums wire bytes per message type in two maps under one mutex: noteUDPIn works out the wire size
 * and hands it to noteNet, and take or peek reads the totals out.
 */
#include "service/net/traffic.h"

#include <utility>

#include "service/net/chunking.h"

namespace service::net {

std::string_view msgType(brova::ByteView data) {
  const std::string_view w(reinterpret_cast<const char*>(data.data()),
                           std::min(data.size(), kTypeWindow));
  const size_t tag = w.find(typeTag);
  if (tag == w.npos) return "sync";
  const size_t from = tag + typeTag.size();
  const size_t q = w.find('"', from);
  if (q == w.npos || q == from) return "sync";
  return w.substr(from, q - from);
}

void Traffic::noteNet(bool out, brova::ByteView data, uint64_t wire) {
  const std::string_view type = msgType(data);
  std::lock_guard lock(mu_);
  TrafficMap& m = out ? m_.out : m_.in;
  auto it = m.find(type);
  if (it == m.end()) {
    // "other" is not one of the named types: it takes what comes after the last of them.
    const size_t named = m.size() - m.count("other");
    // With 64 names held, a 65th adds to "other", so a map stops at 65 keys; try_emplace keeps the
    // sum already there.
    it = named < kTrafficTypes || type == "other" ? m.emplace(std::string(type), 0).first
                                                  : m.try_emplace("other", 0).first;
  }
  it->second += static_cast<int64_t>(wire);
}

void Traffic::noteUDPIn(brova::ByteView data, bool chunked) {
  uint64_t wire = data.size();
  // Rounds up to whole chunks: 1000 bytes came in 3, so 48 header bytes make it 1048.
  if (chunked) wire += kChunkHeader * ((data.size() + kChunkPayload - 1) / kChunkPayload);
  noteNet(false, data, wire);
}

TrafficMaps Traffic::take() {
  std::lock_guard lock(mu_);
  return std::exchange(m_, {});
}

TrafficMaps Traffic::peek() const {
  std::lock_guard lock(mu_);
  return m_;
}

}  // namespace service::net
