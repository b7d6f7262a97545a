/*
 * Sends and receives frames on a TcpStream: four bytes of length, then that many bytes of data.
 * Both directions refuse more than kMaxFrame and report to hooks.noteNet with the length bytes
 * counted in. Reading is split in two, so that a caller already holding the first four bytes can
 * judge the length before it calls readFramedAfter.
 */
#include <array>
#include <cstdint>

#include "brova/base/format.h"
#include "brova/network/tcp_errors.h"
#include "service/net/session.h"
#include "service/net/stream_errors.h"

namespace service::net {
namespace {

// Frames up to this size leave in one write together with their length.
constexpr size_t kJoinLimit = 16 * 1024;

// Most significant byte first, as frameLength reads it: 70000 becomes 0, 1, 17, 112.
std::array<uint8_t, 4> LengthOf(size_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

brova::Error TooLarge(uint64_t n) { return brova::Errorf("announced size %d exceeds limit", n); }

}  // namespace

brova::Error writeFramed(TcpStream& conn, ByteView data, Duration timeout,
                         const SessionHooks& hooks) {
  // The peer would refuse it: nothing of it goes out.
  if (data.size() > kMaxFrame) return TooLarge(data.size());
  const std::array<uint8_t, 4> length = LengthOf(data.size());
  // Noted before the write, so a frame whose write then fails is noted too.
  if (hooks.noteNet) hooks.noteNet(true, data, data.size() + 4);
  if (data.size() <= kJoinLimit) {
    std::array<uint8_t, 4 + kJoinLimit> joined;
    std::copy(length.begin(), length.end(), joined.begin());
    std::copy(data.begin(), data.end(), joined.begin() + 4);
    return conn.WriteAll(ByteView(joined.data(), data.size() + 4), timeout);
  }
  // One deadline covers the whole frame.
  const brova::MonoTime start = conn.clock().Mono();
  if (brova::Error e = conn.WriteAll(length, timeout)) return e;
  const Duration left = timeout - (conn.clock().Mono() - start);
  return conn.WriteAll(data, left);
}

brova::Result<Bytes> readFramed(TcpStream& conn, Duration timeout, const SessionHooks& hooks) {
  std::array<uint8_t, 4> first;
  // An end of stream here is passed on unchanged, which keeps it apart from one inside a frame.
  if (brova::Error e = conn.ReadExactly(first, timeout)) return brova::Fail(e);
  return readFramedAfter(conn, timeout, first, hooks);
}

brova::Result<Bytes> readFramedAfter(TcpStream& conn, Duration timeout,
                                     const std::array<uint8_t, 4>& first,
                                     const SessionHooks& hooks) {
  const uint32_t n = frameLength(first);
  // Checked before the buffer is allocated, since the peer chooses n.
  if (n > kMaxFrame) return brova::Fail(TooLarge(n));
  Bytes frame(n);
  if (brova::Error e = conn.ReadExactly(frame, timeout)) {
    // The length promised more: a stream that ends now ends inside the frame.
    if (e.Same(brova::network::ErrEOF)) return brova::Fail(ErrUnexpectedEOF());
    return brova::Fail(e);
  }
  if (hooks.noteNet) hooks.noteNet(false, frame, uint64_t(n) + 4);
  return frame;
}

uint32_t frameLength(const std::array<uint8_t, 4>& first) {
  // Each byte is widened first: as a plain int, a first byte of 128 or more would be shifted into
  // the sign bit.
  return uint32_t(first[0]) << 24 | uint32_t(first[1]) << 16 | uint32_t(first[2]) << 8 |
         uint32_t(first[3]);
}

bool isTimeout(const brova::Error& err) {
  return err.Is(ErrIOTimeout()) || err.Is(brova::network::ErrTimeout);
}

}  // namespace service::net
