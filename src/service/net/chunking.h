// Chunking of large UDP messages. A message of 509 bytes or more leaves as numbered chunks of
// at most 508 bytes (the magic "ZCK1", an 8-byte random message id, the big-endian index and
// count, then up to 492 bytes of the message), so that no datagram is fragmented on the way;
// the receiver's assembler puts them together again per sender and message id.
//
// The assembler is bounded whatever arrives: at most 1,024 chunks a message, 32 incomplete
// messages per sender, 4,096 in all and 64 MiB of held payload; an incomplete message is
// forgotten once its first chunk is more than 10 s old (the sweeper looks every 10 s, so it
// goes 10 to 20 s after its first chunk). Every refusal is silent.
//
// Thread safety: ChunkAssembler's members may be called from any task at once (one mutex
// guards its buffers; the UDP workers and the sweeper share it). writeChunked shares nothing
// but what its writer reaches; its pauses hold no lock. goEnded() is an atomic count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/sync.h"

namespace service::net {

using brova::Bytes;
using brova::ByteView;

inline constexpr std::array<uint8_t, 4> chunkMagic = {'Z', 'C', 'K', '1'};
inline constexpr size_t kChunkHeader = 16;
inline constexpr size_t kChunkPayload = 492;
inline constexpr size_t kMaxChunk = kChunkHeader + kChunkPayload;  // 508
inline constexpr size_t kMaxChunks = 1024;
inline constexpr size_t kMaxChunkedMessage = kMaxChunks * kChunkPayload;  // 503,808
// A pause follows every this many chunks.
inline constexpr size_t kChunkBurst = 32;
inline constexpr size_t kMaxPendingPerSender = 32;
inline constexpr size_t kMaxPending = 4096;
inline constexpr size_t kMaxHeldBytes = 64u << 20;

// True for a datagram the assembler takes: longer than the header, starting with the magic.
bool isChunk(ByteView datagram);

// "its height cleaned": a send given up because the message's height was cleaned.
const brova::Error& errPastHeight();
// Sends given up that way in this process.
uint64_t goEnded();

// What writeChunked sends through.
struct DatagramSink {
  // Writes one datagram to the destination.
  std::function<brova::Error(ByteView datagram)> write;
  // The pause after every 32nd chunk; none when empty.
  std::function<void()> pause;
  // The outbound traffic counters: the message and the bytes it takes on the wire.
  std::function<void(ByteView message, size_t wire)> noteNet;
};

// Sends data whole (shorter than 509 bytes) or in chunks. `done` (may be null) gives up the
// send when set: before anything is sent, and before every chunk but the first, counting
// the send in goEnded() and failing with errPastHeight() (chunks already sent stay sent).
// A message of more than 1,024 chunks fails with "message of %d bytes exceeds %d chunks"
// and nothing is sent; a failed chunk with "chunk %d/%d: %v" (counted from 1).
brova::Error writeChunked(const DatagramSink& sink, ByteView data,
                          const brova::network::Event* done);

class ChunkAssembler {
 public:
  explicit ChunkAssembler(const brova::Clock& clock) : clock_(clock) {}
  ChunkAssembler(const ChunkAssembler&) = delete;
  ChunkAssembler& operator=(const ChunkAssembler&) = delete;

  // Feeds one chunk from `sender` ("ip:port"). Gives the whole message for the chunk that
  // completes it, nothing otherwise (also for every refused chunk).
  std::optional<Bytes> add(ByteView chunk, std::string_view sender);

  // Forgets incomplete messages whose first chunk is more than 10 s older than `now`.
  void expire(brova::MonoTime now);
  // expire(clock's now).
  void sweep() { expire(clock_.Mono()); }

  // What is held now.
  size_t pending() const;
  size_t pendingFrom(std::string_view sender) const;
  size_t heldBytes() const;

 private:
  struct Buf {
    std::vector<Bytes> parts;  // one slot per chunk; empty until it arrives
    size_t got = 0;
    brova::MonoTime first;
    std::string from;
    size_t bytes = 0;
  };
  using Buffers = std::unordered_map<std::string, Buf>;

  void dropLocked(Buffers::iterator it);

  const brova::Clock& clock_;
  mutable std::mutex mu_;
  Buffers buffers_;                                // guarded by mu_
  std::unordered_map<std::string, size_t> bySource_;  // guarded by mu_: sender -> buffers
  size_t heldBytes_ = 0;                           // guarded by mu_
};

// The sweeper task: sweeps every 10 s by `clock` until `stop` is set.
void expireChunksLoop(ChunkAssembler& assembler, const brova::Clock& clock,
                      const brova::network::Event& stop);

}  // namespace service::net
