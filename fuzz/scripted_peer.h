// The scripted peer of the harnesses that run one exchange of the node (the sync loop, the
// split probe) on a session: the node's Session on one end of a socket pair whose reads wait
// on a driven clock, and the harness's raw end on the other, which sends the input's frames,
// reads back what the node sent, and moves the clock to the node's deadline only when the
// node waits with nothing to read and all it sent has been heard. The peer runs on the node's
// own task: a PeerClock hands it each wait of the node first (Pump), so that no input waits
// on a hand-over between two threads, and a silent peer costs no real time.
//
// Thread safety: the peer, its PeerClock and the socket pair belong to the harness's one
// thread, on which the node's exchange runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brova/base/clock.h"
#include "harness.h"
#include "service/net/session.h"
#include "service/net/session_messages.h"

namespace vimo_fuzz {

using namespace std::chrono_literals;

// How long the harness's end waits for the node between its looks (real time).
inline constexpr brova::Duration kPeerLook = 100us;

inline brova::ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whether a read of the descriptor would not wait: bytes, the end of the stream or a fault.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// The input's frames, split at each '\n' (nothing: no frame).
inline std::vector<std::string> SplitFrames(std::string_view in) {
  std::vector<std::string> out;
  if (in.empty()) return out;
  for (;;) {
    const size_t at = in.find('\n');
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + 1);
  }
}

// A session: the node's Session on one end of a socket pair, its reads and writes
// waiting on `clock`; the harness's raw (non-blocking) descriptor on the other.
struct SessionPair {
  std::shared_ptr<service::net::Session> node;
  int nodeFd = -1;  // owned by the node's stream; for looking at what it has not read
  int peerFd = -1;

  SessionPair(boost::asio::io_context& io, const brova::Clock& clock,
              const std::string& nodeID, brova::Time now) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Wrong("no socket pair");
    nodeFd = fds[0];
    peerFd = fds[1];
    if (::fcntl(peerFd, F_SETFL, ::fcntl(peerFd, F_GETFL) | O_NONBLOCK) != 0) {
      Wrong("no non-blocking end");
    }
    boost::asio::ip::tcp::socket in(io);
    boost::system::error_code ec;
    in.assign(boost::asio::ip::tcp::v4(), nodeFd, ec);
    if (ec) Wrong("the node's end not taken", ec.message());
    node = std::make_shared<service::net::Session>(
        std::make_unique<service::net::TcpStream>(std::move(in), clock), nodeID, "peer", now,
        service::net::SessionHooks{});
  }
  ~SessionPair() { ::close(peerFd); }
  SessionPair(const SessionPair&) = delete;
  SessionPair& operator=(const SessionPair&) = delete;
};

// Drops what the node's end holds unread, so that the session starts the next exchange on a
// frame's first byte. False when the end failed.
inline bool DropUnread(SessionPair& pair) {
  for (;;) {
    uint8_t buf[4096];
    const ssize_t n = ::recv(pair.nodeFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

class ScriptedPeer {
 public:
  // What an empty frame (two '\n' in a row) does: send nothing, or also wait until the node
  // has asked for another inventory (the k-th empty frame waits for its (k+1)-th
  // "getblocks"), or has ended.
  enum class EmptyFrame { kSkip, kAwaitGetblocks };
  // What happens after the last frame (the input's mode): 0 or 3 keep the harness's end
  // open, 1 shuts its sending side (the node reads an end of stream), 2 closes it (the
  // node's sends fail too).
  // `clock` is the node's PeerClock.
  ScriptedPeer(const brova::Clock& clock, SessionPair& pair, const std::vector<std::string>& frames,
               int mode, EmptyFrame empty)
      : clock_(clock),
        pair_(pair),
        frames_(frames),
        mode_(mode),
        empty_(empty),
        lastFrame_(clock.Mono()) {}

  // One move of a pumped peer, made when the node is about to wait: reads what the node sent
  // and sends what can go now. True when it moved bytes or closed its end, so that the node
  // has something to look at again.
  bool Pump() {
    const uint64_t before = moves_;
    Read();
    Feed();
    return moves_ != before;
  }
  // Once the node's exchange has returned and left its session open: reads what it sent, all
  // of which is in the socket by then. False when a frame of it is cut short.
  bool Collect() {
    Read();
    return in_.empty();
  }
  // Once the node's exchange has returned (it closes its session): reads up to that end.
  void Drain() {
    for (;;) {
      Read();
      if (ended_ || closed_) return;
      Wait(POLLIN);
    }
  }
  int NodeFd() const { return pair_.nodeFd; }

  // Each frame the node sent, whole.
  const std::vector<std::string>& Sent() const { return sent_; }
  // The driven clock's reading when the peer last got bytes out.
  brova::MonoTime LastFrame() const { return lastFrame_; }

 private:
  void Wait(short events) {
    pollfd p{pair_.peerFd, events, 0};
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kPeerLook);
    const timespec ts{0, static_cast<long>(us.count()) * 1000};
    ::ppoll(&p, 1, &ts, nullptr);
  }

  void Read() {
    if (ended_ || closed_) return;
    for (;;) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(pair_.peerFd, buf, sizeof buf, 0);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        ++moves_;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended_ = true;  // the end of the stream, or its fault
      break;
    }
    size_t at = 0;
    while (in_.size() - at >= 4) {
      const uint32_t len = uint32_t(in_[at]) << 24 | uint32_t(in_[at + 1]) << 16 |
                           uint32_t(in_[at + 2]) << 8 | uint32_t(in_[at + 3]);
      if (len > service::net::kMaxFrame) Wrong("the node sent a frame above the limit");
      if (in_.size() - at - 4 < len) break;
      std::string f(in_.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    in_.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
      // Only the wait for a "getblocks" needs the frame's type: decoding it is not free.
      if (empty_ == EmptyFrame::kAwaitGetblocks) {
        brova::Result<std::string> type = service::net::sessionMsgType(View(f));
        if (type && *type == "getblocks") ++getblocks_;
      }
      sent_.push_back(std::move(f));
      at += 4 + len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Sends what can go now: up to an empty frame that waits for a "getblocks" not yet come,
  // or a full socket. Once all has gone (or can go no further), applies the mode once.
  void Feed() {
    while (!Flush()) {
      if (next_ >= frames_.size() || stopped_) {
        Finish();
        return;
      }
      const std::string& f = frames_[next_];
      if (f.empty()) {
        if (empty_ == EmptyFrame::kAwaitGetblocks) {
          if (ended_) {
            stopped_ = true;
            continue;
          }
          if (getblocks_ <= waits_ + 1) return;
          ++waits_;
        }
        ++next_;
        continue;
      }
      const uint32_t n = static_cast<uint32_t>(f.size());
      const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
      out_.insert(out_.end(), len, len + 4);
      out_.insert(out_.end(), f.begin(), f.end());
      ++next_;
    }
  }

  // Writes what is queued; true while some of it is left (the socket is full). The clock
  // stands still while anything is queued, so the reading taken here is the one at which
  // the queued bytes went out.
  bool Flush() {
    if (out_.empty()) return false;
    if (stopped_) {
      out_.clear();
      return false;
    }
    size_t done = 0;
    while (done < out_.size()) {
      const ssize_t n =
          ::send(pair_.peerFd, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      stopped_ = true;  // the node's end is gone
      out_.clear();
      return false;
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
    if (done > 0) {
      lastFrame_ = clock_.Mono();
      ++moves_;
    }
    return !out_.empty();
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (mode_ == 1 || mode_ == 2) ++moves_;
    if (mode_ == 1) ::shutdown(pair_.peerFd, SHUT_WR);
    if (mode_ == 2) {
      ::shutdown(pair_.peerFd, SHUT_RDWR);
      closed_ = true;
    }
  }

  const brova::Clock& clock_;
  SessionPair& pair_;
  const std::vector<std::string>& frames_;
  const int mode_;
  const EmptyFrame empty_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  std::vector<std::string> sent_;
  size_t next_ = 0;
  int waits_ = 0;
  int getblocks_ = 0;  // counted with EmptyFrame::kAwaitGetblocks only
  bool ended_ = false;     // the node's end is closed (or failed)
  bool closed_ = false;    // the harness closed its own end
  bool stopped_ = false;   // no more frames go out
  bool finished_ = false;  // the mode was applied
  uint64_t moves_ = 0;     // reads, writes and closes of the harness's end so far
  brova::MonoTime lastFrame_;
};

// The clock of a node whose exchange plays against a pumped ScriptedPeer on the same task.
// Only that exchange's reads and writes may wait on it. Each time the node would block, the
// peer moves first; when it moved nothing and nothing waits to be read, nothing but time can
// come, and the clock jumps to the node's deadline. A silent peer costs no real time, and no
// input waits on another thread.
class PeerClock final : public brova::Clock {
 public:
  explicit PeerClock(brova::Time wall = brova::TestClock::kDefaultStart)
      : wall_(wall), mono_(brova::MonoTime(std::chrono::hours(24 * 365))) {}

  // The peer of the exchange about to run; null once it has ended.
  void Attach(ScriptedPeer* peer) { peer_ = peer; }

  brova::Time Now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  brova::MonoTime Mono() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  brova::Duration RealWait(brova::MonoTime deadline) const override {
    {
      std::lock_guard lock(mu_);
      if (mono_ >= deadline) return brova::Duration::zero();
    }
    // Bytes moved (the node's send may go on, or it has something to read): look again.
    if (peer_ != nullptr && (peer_->Pump() || Readable(peer_->NodeFd()))) return kLook;
    std::lock_guard lock(mu_);
    wall_ += deadline - mono_;
    mono_ = deadline;
    return brova::Duration::zero();
  }
  brova::WaitMark MarkWait(brova::MonoTime) const override { return {}; }

 private:
  // Long enough for nothing: the node's descriptor is ready when the peer moved.
  static constexpr brova::Duration kLook = std::chrono::microseconds(50);

  ScriptedPeer* peer_ = nullptr;  // the harness's thread's only
  mutable std::mutex mu_;
  mutable brova::Time wall_;      // guarded by mu_
  mutable brova::MonoTime mono_;  // guarded by mu_
};

}  // namespace vimo_fuzz
