/*
 * Splits a large message into datagrams and joins them again on the other side. A chunk starts
 * with the magic, then the message id at byte 4, the index at byte 12 and the count at byte 14,
 * followed by its payload. writeChunked fills one buffer again and again, while ChunkAssembler
 * collects payloads by sender and id until each slot is filled. Its limits on messages and bytes
 * rest on counters that must change together with the buffers, under mu_.
 */
#include "service/net/chunking.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "brova/base/format.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "utils/rng.h"

namespace service::net {

namespace {

std::atomic<uint64_t> goEndedCount{0};

// High byte first: the bytes 1 and 2 read as 258. Put16 writes the same order.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

brova::Error GiveUp() {
  goEndedCount.fetch_add(1, std::memory_order_relaxed);
  return errPastHeight();
}

}  // namespace

bool isChunk(ByteView d) {
  // The size must exceed the header, so a header without payload is not a chunk.
  return d.size() > kChunkHeader && std::equal(chunkMagic.begin(), chunkMagic.end(), d.begin());
}

const brova::Error& errPastHeight() {
  static const brova::Error err = brova::Error::New("its height cleaned");
  return err;
}

uint64_t goEnded() { return goEndedCount.load(std::memory_order_relaxed); }

brova::Error writeChunked(const DatagramSink& sink, ByteView data,
                          const brova::network::Event* done) {
  // Checked before noteNet, so a message given up here is not counted as traffic.
  if (done != nullptr && done->IsSet()) return GiveUp();
  if (data.size() <= kMaxChunk) {
    if (sink.noteNet) sink.noteNet(data, data.size());
    return sink.write(data);
  }
  // Rounds up: one byte more than two full payloads makes three chunks. Messages that fit one
  // datagram have already left above, so the count is at least 2, which add requires.
  const size_t count = (data.size() + kChunkPayload - 1) / kChunkPayload;
  if (count > kMaxChunks) {
    return brova::Error::New(
        brova::Sprintf("message of %d bytes exceeds %d chunks", data.size(), kMaxChunks));
  }
  if (sink.noteNet) sink.noteNet(data, data.size() + kChunkHeader * count);
  const uint64_t id = utils::Rng.u64();
  std::array<uint8_t, kMaxChunk> chunk;
  std::copy(chunkMagic.begin(), chunkMagic.end(), chunk.begin());
  // The id is copied in the machine's own byte order; that is harmless because the receiver only
  // compares its eight bytes.
  std::memcpy(chunk.data() + 4, &id, 8);
  Put16(chunk.data() + 14, count);
  for (size_t i = 0; i < count; ++i) {
    // The first turn skips the check, as it was made on entry. A later stop leaves the chunks
    // already sent without their rest, and the receiver drops them by age.
    if (i > 0 && done != nullptr && done->IsSet()) return GiveUp();
    const size_t at = i * kChunkPayload;
    const size_t n = std::min(kChunkPayload, data.size() - at);
    Put16(chunk.data() + 12, i);
    std::memcpy(chunk.data() + kChunkHeader, data.data() + at, n);
    if (brova::Error err = sink.write(ByteView(chunk.data(), kChunkHeader + n))) {
      return brova::Errorf("chunk %d/%d: %w", i + 1, count, err);
    }
    if ((i + 1) % kChunkBurst == 0 && sink.pause) sink.pause();
  }
  return {};
}

std::optional<Bytes> ChunkAssembler::add(ByteView chunk, std::string_view sender) {
  if (chunk.size() < kChunkHeader) return std::nullopt;
  const size_t count = Read16(chunk.data() + 14);
  const size_t index = Read16(chunk.data() + 12);
  if (count < 2 || count > kMaxChunks || index >= count) return std::nullopt;
  std::string from(sender);
  std::string key;
  key.reserve(from.size() + 9);
  key.append(from).push_back('/');
  // The key is the sender, a slash and the eight id bytes, hence the 9 reserved above. Equal ids
  // from different senders therefore stay apart.
  key.append(reinterpret_cast<const char*>(chunk.data() + 4), 8);
  const brova::MonoTime now = clock_.Mono();
  const ByteView payload = chunk.subspan(kChunkHeader);
  // Without payload a filled slot could not be told from an empty one.
  if (payload.empty() || payload.size() > kChunkPayload) return std::nullopt;

  std::lock_guard lock(mu_);
  auto it = buffers_.find(key);
  if (it == buffers_.end()) {
    auto src = bySource_.find(from);
    const size_t mine = src == bySource_.end() ? 0 : src->second;
    // The limits apply only to a message's first chunk; messages already begun can go on filling
    // when no new one is accepted.
    if (mine >= kMaxPendingPerSender || buffers_.size() >= kMaxPending) return std::nullopt;
    Buf b;
    b.parts.resize(count);
    b.first = now;
    b.from = from;
    it = buffers_.emplace(std::move(key), std::move(b)).first;
    ++bySource_[std::move(from)];
  }
  Buf& b = it->second;
  // A different count, a filled slot or too many held bytes refuses this chunk only; the buffer
  // keeps what it has. As repeats stop here, got counts distinct slots, and reaching count means
  // that none is empty.
  if (count != b.parts.size() || !b.parts[index].empty() ||
      heldBytes_ + payload.size() > kMaxHeldBytes) {
    return std::nullopt;
  }
  b.parts[index].assign(payload.begin(), payload.end());
  ++b.got;
  b.bytes += payload.size();
  heldBytes_ += payload.size();
  if (b.got < count) return std::nullopt;
  Bytes whole;
  whole.reserve(b.bytes);
  // Joins by index, so the order of arrival does not matter.
  for (const Bytes& p : b.parts) whole.insert(whole.end(), p.begin(), p.end());
  dropLocked(it);
  return whole;
}

// The caller holds mu_. The erase comes last because both counters are adjusted from the entry,
// and a sender at zero is removed so that bySource_ holds only senders with pending messages.
void ChunkAssembler::dropLocked(Buffers::iterator it) {
  heldBytes_ -= it->second.bytes;
  auto src = bySource_.find(it->second.from);
  if (src != bySource_.end() && --src->second == 0) bySource_.erase(src);
  buffers_.erase(it);
}

void ChunkAssembler::expire(brova::MonoTime now) {
  const brova::Duration age = timing::Of(timing::kChunkExpiry);
  std::lock_guard lock(mu_);
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    // Taken first because dropLocked erases the entry and invalidates its iterator. Age runs from
    // the first chunk, so later chunks do not prolong it.
    auto next = std::next(it);
    if (now - it->second.first > age) dropLocked(it);
    it = next;
  }
}

size_t ChunkAssembler::pending() const {
  std::lock_guard lock(mu_);
  return buffers_.size();
}

size_t ChunkAssembler::pendingFrom(std::string_view sender) const {
  std::lock_guard lock(mu_);
  auto it = bySource_.find(std::string(sender));
  return it == bySource_.end() ? 0 : it->second;
}

size_t ChunkAssembler::heldBytes() const {
  std::lock_guard lock(mu_);
  return heldBytes_;
}

void expireChunksLoop(ChunkAssembler& assembler, const brova::Clock& clock,
                      const brova::network::Event& stop) {
  const brova::Duration period = timing::Of(timing::kChunkSweep);
  brova::MonoTime next = clock.Mono() + period;
  while (service::SleepUntil(clock, next, stop)) {
    assembler.sweep();
    // Missed turns are skipped, not made up: with a period of 5, a turn due at 10 and a clock at
    // 23, the next sweep is at 25.
    const brova::MonoTime now = clock.Mono();
    while (next <= now) next += period;
  }
}

}  // namespace service::net
