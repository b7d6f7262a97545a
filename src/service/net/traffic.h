// Traffic counts: the bytes a node sends and receives, by message type, on its UDP socket and
// its sessions, as they leave or arrive on the wire (chunk headers and frame prefixes
// included). The resource line takes and empties them once per round.
//
// The type of a message is the text behind its first `"type":"` when both the tag and the
// closing quote lie within its first 64 bytes and the text is not empty; "sync" otherwise.
// Type names come from received bytes and a client never empties its counts, so each
// direction holds at most kTrafficTypes names; bytes of further names count under "other".
//
// Thread safety: every member may be called from any task; mu_ is held for one map update
// or one exchange of the maps, never across a call out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "brova/base/kinds.h"

namespace service::net {

inline constexpr std::string_view typeTag = "\"type\":\"";
// The window of a message searched for its type.
inline constexpr size_t kTypeWindow = 64;
inline constexpr size_t kTrafficTypes = 64;

// The message type of an encoded message (a view into data, or "sync").
std::string_view msgType(brova::ByteView data);

using TrafficMap = std::map<std::string, int64_t, std::less<>>;
struct TrafficMaps {
  TrafficMap out, in;
};

class Traffic {
 public:
  virtual ~Traffic() = default;
  // Adds wire bytes to the out or in counts under msgType(data).
  virtual void noteNet(bool out, brova::ByteView data, uint64_t wire);
  // A received UDP message after reassembly: its length, plus 16 for each started 492 bytes
  // when it came in chunks.
  virtual void noteUDPIn(brova::ByteView data, bool chunked);

  // Both maps, emptied here.
  TrafficMaps take();
  // A copy, left as it is.
  TrafficMaps peek() const;

 private:
  mutable std::mutex mu_;
  TrafficMaps m_;  // guarded by mu_
};

}  // namespace service::net
