// The chunk assembler fed raw datagrams, as the UDP workers feed it.
//
// The first input byte picks the mode. Datagrams: the rest is a stream of datagrams, each a
// sender byte, a 2-byte big-endian length and the bytes (a sender byte of 0xff instead moves
// the clock and sweeps); after every datagram the assembler must stay within its bounds, and
// a completed message must be no longer than its chunks can carry. Round trip: the rest is a
// message; writeChunked cuts it, the chunks arrive in an order the input's bytes choose, and
// the assembler must give back exactly the message, once, at the last chunk.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "brova/base/clock.h"
#include "harness.h"
#include "service/net/chunking.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using namespace service::net;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

void CheckBounds(const ChunkAssembler& a, const std::vector<std::string>& senders) {
  if (a.pending() > kMaxPending) Wrong("more than 4096 pending messages");
  if (a.heldBytes() > kMaxHeldBytes) Wrong("more than 64 MiB held");
  for (const std::string& s : senders) {
    if (a.pendingFrom(s) > kMaxPendingPerSender) Wrong("more than 32 pending for " + s);
  }
}

void Datagrams(ByteView in) {
  brova::TestClock clock;
  ChunkAssembler a(clock);
  std::vector<std::string> senders;
  for (int i = 0; i < 4; ++i) senders.push_back("10.0.0." + std::to_string(i) + ":17939");
  size_t pos = 0;
  while (pos < in.size()) {
    const uint8_t who = in[pos++];
    if (who == 0xff) {
      clock.Advance(std::chrono::seconds(5));
      a.sweep();
      CheckBounds(a, senders);
      continue;
    }
    if (pos + 2 > in.size()) break;
    const size_t n = std::min<size_t>(size_t(in[pos]) << 8 | in[pos + 1], in.size() - pos - 2);
    pos += 2;
    const ByteView d = in.subspan(pos, n);
    pos += n;
    if (!isChunk(d)) continue;
    const size_t count = size_t(d[14]) << 8 | d[15];
    std::optional<Bytes> whole = a.add(d, senders[who % senders.size()]);
    if (whole && (whole->size() > count * kChunkPayload || count < 2 || whole->size() < count)) {
      Wrong("a message longer or shorter than its chunks", Hex(d));
    }
    CheckBounds(a, senders);
  }
}

void RoundTrip(ByteView in) {
  if (in.size() > kMaxChunkedMessage) in = in.first(kMaxChunkedMessage);
  std::vector<Bytes> chunks;
  DatagramSink sink;
  sink.write = [&](ByteView d) {
    chunks.emplace_back(d.begin(), d.end());
    return brova::Error();
  };
  if (brova::Error err = writeChunked(sink, in, nullptr)) Wrong("writeChunked failed", err.Message());
  if (chunks.size() == 1) {
    if (!std::equal(chunks[0].begin(), chunks[0].end(), in.begin(), in.end())) {
      Wrong("a short message was changed");
    }
    return;
  }
  // An order from the message's own bytes.
  for (size_t i = chunks.size(); i-- > 1;) std::swap(chunks[i], chunks[in[i % in.size()] % (i + 1)]);
  brova::TestClock clock;
  ChunkAssembler a(clock);
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::optional<Bytes> whole = a.add(chunks[i], "127.0.0.1:1");
    if (whole.has_value() != (i + 1 == chunks.size())) Wrong("completed at the wrong chunk");
    if (whole && !std::equal(whole->begin(), whole->end(), in.begin(), in.end())) {
      Wrong("reassembled bytes differ", Hex(in, 64));
    }
  }
  if (a.pending() != 0 || a.heldBytes() != 0) Wrong("a completed message is still held");
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto frame = [](Bytes& out, uint8_t who, ByteView d) {
    out.push_back(who);
    out.push_back(static_cast<uint8_t>(d.size() >> 8));
    out.push_back(static_cast<uint8_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  };
  Bytes msg(1500);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  std::vector<Bytes> chunks;
  DatagramSink sink;
  sink.write = [&](ByteView d) {
    chunks.emplace_back(d.begin(), d.end());
    return brova::Error();
  };
  (void)writeChunked(sink, msg, nullptr);  // 1,500 bytes always fit
  Bytes stream{0};
  for (size_t i = chunks.size(); i-- > 0;) frame(stream, 1, chunks[i]);
  w.Write("whole_message_reversed", stream);
  Bytes stalled{0};
  frame(stalled, 2, chunks[0]);
  for (int i = 0; i < 4; ++i) stalled.push_back(0xff);
  frame(stalled, 2, chunks[1]);
  w.Write("stalled_then_swept", stalled);
  Bytes bad{0};
  Bytes c = chunks[0];
  c[15] = 1;  // count 1
  frame(bad, 0, c);
  c[14] = 4, c[15] = 1;  // count 1025
  frame(bad, 0, c);
  w.Write("bad_counts", bad);
  Bytes trip{1};
  trip.insert(trip.end(), msg.begin(), msg.end());
  w.Write("round_trip_1500", trip);
  Bytes small{1, 'h', 'i'};
  w.Write("round_trip_short", small);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Datagrams(rest);
  } else if (!rest.empty()) {
    RoundTrip(rest);
  }
  return 0;
}
