// The TCP frame reader: TCPConn::Receive and ReceiveRaw over one end of a socket pair whose
// other end has written the input and closed.
//
// The first input byte picks raw bodies or decoded envelopes; the rest is the byte stream a
// peer sent. The harness frames the stream itself (4-byte big-endian length, then the body)
// and checks every Receive against that reading: each complete frame comes out whole and
// in order, a length above the limit ends the connection, a short stream is an error, and
// the byte count is what arrived. Buffered read-ahead is where a reader goes wrong, so
// streams of many small frames matter as much as single ones.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "blockchain/model/records.h"
#include "brova/base/ed25519.h"
#include "brova/network/encoding.h"
#include "brova/network/io_pool.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_errors.h"
#include "chain_samples.h"
#include "harness.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using brova::network::kMaxPacketSize;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

// Keeps the pool's thread in a job of its own until released. A TCPConn waits with a poll of
// its own and never needs the pool to run; idle in the pool, the thread woke up twice an input,
// for the socket registered already readable and for its close.
class HeldThread {
 public:
  explicit HeldThread(brova::network::IoPool& pool) {
    boost::asio::post(pool.context(), [state = state_] {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->released; });
    });
  }
  ~HeldThread() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;  // guarded by mu
  };
  // Shared with the job, which may still be waking up as this goes.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Setup {
  std::shared_ptr<brova::network::IoPool> pool = std::make_shared<brova::network::IoPool>(1);
  std::shared_ptr<const brova::Suite> suite = brova::Ed25519Suite();
  HeldThread held{*pool};  // released before the pool joins its thread
};

const Setup& Shared() {
  static const Setup setup = [] {
    blockchain::RegisterChainMessages();
    brova::network::RegisterMessage<blockchain::TX>();
    brova::network::RegisterMessage<blockchain::PRQuery>();
    // The writer has shut down before the first read: nothing may wait this long.
    brova::network::SetTimeout(std::chrono::seconds(5));
    return Setup{};
  }();
  return setup;
}

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A socket pair stands in for the TCP connection: the reader only reads and polls its
// descriptor, and a pair costs no port and no handshake per input.
std::shared_ptr<brova::network::TCPConn> ConnOver(int fd) {
  const Setup& s = Shared();
  boost::system::error_code ec;
  brova::network::Socket socket(s.pool->context());
  socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) Wrong("cannot adopt the socket pair", ec.message());
  return std::make_shared<brova::network::TCPConn>(s.pool, std::move(socket), s.suite);
}

void Frames(bool raw, ByteView stream) {
  int fds[2];
  // Both ends non-blocking: the writer stops where the pair's buffer is full, and the reader
  // is made so by TCPConn anyway.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    Wrong("socketpair failed", std::to_string(errno));
  }
  stream = stream.first(vimo_fuzz::WriteSome(fds[1], stream));
  ::close(fds[1]);  // the reader sees the end of the stream
  auto conn = ConnOver(fds[0]);

  // The failure of the next Receive (or ReceiveRaw); no error when it succeeds.
  const auto next_error = [&] {
    if (raw) {
      auto r = conn->ReceiveRaw();
      return r ? brova::Error() : r.error();
    }
    auto e = conn->Receive();
    return e ? brova::Error() : e.error();
  };
  size_t pos = 0;
  uint64_t rx = 0;
  for (;;) {
    const size_t left = stream.size() - pos;
    if (left < 4) {
      const brova::Error err = next_error();
      if (!err) Wrong("a frame came out of fewer than four bytes", Hex(stream));
      if (!brova::Is(err, brova::network::ErrEOF)) Wrong("a short length is not EOF", err.Message());
      break;
    }
    const uint32_t n = BigEndian(stream.data() + pos);
    if (n > kMaxPacketSize) {
      const brova::Error err = next_error();
      if (!err) Wrong("a frame above the limit was read", std::to_string(n));
      if (err.Message().find("sends too big packet") == std::string::npos) {
        Wrong("a frame above the limit failed otherwise", err.Message());
      }
      if (!brova::Is(next_error(), brova::network::ErrClosed)) {
        Wrong("the connection stayed open after a frame above the limit");
      }
      break;
    }
    if (left - 4 < n) {
      const brova::Error err = next_error();
      if (!err) Wrong("a short frame was read", Hex(stream));
      if (!brova::Is(err, brova::network::ErrEOF)) Wrong("a short frame is not EOF", err.Message());
      rx += left;
      break;
    }
    const ByteView body = stream.subspan(pos + 4, n);
    if (raw) {
      auto r = conn->ReceiveRaw();
      if (!r) Wrong("a whole frame was not read", r.error().Message() + "\n" + Hex(stream));
      if (!std::equal(r->begin(), r->end(), body.begin(), body.end())) {
        Wrong("a frame came out changed", "want " + Hex(body) + "\ngot  " + Hex(*r));
      }
    } else {
      auto e = conn->Receive();
      auto want = brova::network::Unmarshal(body, Shared().suite.get());
      if (e.has_value() != want.has_value()) {
        Wrong("Receive and Unmarshal disagree on a frame",
              (e ? std::string("received") : e.error().Message()) + "\n" + Hex(body));
      }
      if (e && (e->Size != n || e->MsgType != want->TypeID())) {
        Wrong("an envelope came out with another size or type", Hex(body));
      }
    }
    pos += 4 + n;
    rx += 4 + n;
  }
  if (conn->Rx() != rx) {
    Wrong("the byte count is off",
          "counted " + std::to_string(conn->Rx()) + ", arrived " + std::to_string(rx));
  }
  (void)conn->Close();  // the harness's own end of a loopback pair: nothing to report
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const auto frame = [](Bytes& out, ByteView body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes all_raw{0}, all_env{1};
  vimo_fuzz::ForEachChainSample([&](const std::string& name, const auto& record) {
    auto env = brova::network::Marshal(record);
    if (!env) Wrong("seed does not encode: " + name, env.error().Message());
    Bytes one{1};
    frame(one, *env);
    w.Write(name, one);
    if (all_env.size() + env->size() < 3500) {
      frame(all_raw, *env);
      frame(all_env, *env);
    }
  });
  w.Write("many_raw", all_raw);
  w.Write("many_envelopes", all_env);
  Bytes small{0};
  for (int i = 0; i < 20; ++i) frame(small, Bytes(static_cast<size_t>(i), static_cast<uint8_t>(i)));
  w.Write("small_frames", small);
  w.Write("empty_frame", Bytes{0, 0, 0, 0, 0});
  w.Write("limit_announced", Bytes{0, 0, 0xa0, 0, 0, 1, 2, 3});
  w.Write("above_limit", Bytes{0, 0, 0xa0, 0, 1, 1, 2, 3});
  w.Write("short_length", Bytes{0, 0, 0});
  w.Write("short_body", Bytes{1, 0, 0, 0, 9, 1, 2});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Shared();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Frames((data[0] & 1) == 0, ByteView(data + 1, size - 1));
  return 0;
}
