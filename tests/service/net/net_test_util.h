// Shared by the messaging layer's tests: a node view the test sets, a plain UDP socket on
// loopback that plays the other node, and small byte helpers.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/net/node_view.h"

namespace nettest {

using brova::Bytes;
using brova::ByteView;

// Polls f until it holds, for at most `wait`.
template <class F>
bool Eventually(F f, std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
  // The deadline runs on the real steady clock, so a driven test clock does not affect it. f runs
  // before the time is checked, so it is called at least once even with a zero wait, and a
  // condition that turns true during the last sleep still counts.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(ByteView b) { return std::string(b.begin(), b.end()); }

// A DID-shaped text, distinct for each letter and number.
inline std::string Did(char c, unsigned n) {
  // The text stays 256 characters long because the digits overwrite the tail instead of being
  // appended. Did('a', 1) is 255 times a and then 1, which a log line shortens to aaaa_aaa1.
  std::string d(256, c);
  const std::string tail = std::to_string(n);
  d.replace(d.size() - tail.size(), tail.size(), tail);
  return d;
}

inline service::net::WorkerQueueRows Rows(const std::vector<std::vector<std::string>>& rows) {
  // An empty inner list still makes a row, so row numbers match the argument: {{"m1"}, {}, {}}
  // gives three rows.
  service::net::WorkerQueueRows out;
  for (const auto& r : rows) {
    out.emplace_back();
    for (const auto& d : r) out.back().push_back({d});
  }
  return out;
}

// The node as the test sets it; every member may be changed while the layer runs.
class FakeNode final : public service::net::NodeView {
 public:
  // Each setter and getter takes the mutex for its own call alone. A reader that asks for the tip
  // and then the queue can see a change made between the two calls.
  void setTip(std::optional<uint32_t> h) {
    std::lock_guard l(mu_);
    tip_ = h;
  }
  void setQueue(service::net::WorkerQueueRows q) {
    std::lock_guard l(mu_);
    queue_ = std::move(q);
  }
  void setSelf(std::string s) {
    std::lock_guard l(mu_);
    self_ = std::move(s);
  }
  void setFull(bool f) {
    std::lock_guard l(mu_);
    full_ = f;
  }
  void know(const std::string& did) {
    std::lock_guard l(mu_);
    known_.insert(did);
  }
  void setRow(blockchain::Node row) {
    std::lock_guard l(mu_);
    // The ID is copied out first because the row is moved from in the next statement. Each call
    // stores a new object, so a reader that still holds the earlier pointer keeps its old row
    // unchanged.
    const std::string id = row.ID;
    rows_[id] = std::make_shared<blockchain::Node>(std::move(row));
  }
  void setAddr(const std::string& did, std::string addr) {
    std::lock_guard l(mu_);
    addrs_[did] = std::move(addr);
  }
  void setOrganizerRow(brova::Result<std::vector<std::string>> r) {
    std::lock_guard l(mu_);
    orgRow_ = std::move(r);
  }

  std::optional<uint32_t> tipHeight() const override {
    std::lock_guard l(mu_);
    return tip_;
  }
  blockchain::BlockPtr tip() const override {
    std::lock_guard l(mu_);
    if (!tip_) return nullptr;
    // Built anew on each call with just the height set, so two calls return different pointers.
    // Without a tip the result is null.
    auto b = std::make_shared<blockchain::Block>();
    b->Header->Height = *tip_;
    return b;
  }
  service::net::WorkerQueueRows workerQueue() const override {
    std::lock_guard l(mu_);
    return queue_;
  }
  std::string selfID() const override {
    std::lock_guard l(mu_);
    return self_;
  }
  bool isFull() const override {
    std::lock_guard l(mu_);
    return full_;
  }
  bool addressKnown(std::string_view did) const override {
    std::lock_guard l(mu_);
    return known_.contains(std::string(did));
  }
  std::shared_ptr<const blockchain::Node> nodeRow(std::string_view did) const override {
    std::lock_guard l(mu_);
    auto it = rows_.find(std::string(did));
    return it == rows_.end() ? nullptr : it->second;
  }
  std::string dialAddr(std::string_view did) const override {
    std::lock_guard l(mu_);
    auto it = addrs_.find(std::string(did));
    return it == addrs_.end() ? "" : it->second;
  }
  // The height is ignored: one stored answer, a list or an error, serves whatever height is asked
  // for.
  brova::Result<std::vector<std::string>> organizerRow(uint32_t) const override {
    std::lock_guard l(mu_);
    return orgRow_;
  }

 private:
  // Mutable because the const getters lock it too.
  mutable std::mutex mu_;
  std::optional<uint32_t> tip_;
  service::net::WorkerQueueRows queue_;
  std::string self_ = Did('e', 1);
  bool full_ = true;
  std::set<std::string> known_;
  std::map<std::string, std::shared_ptr<const blockchain::Node>> rows_;
  std::map<std::string, std::string> addrs_;
  // Until a test sets it, the organizer row is a successful empty list, not an error.
  brova::Result<std::vector<std::string>> orgRow_ = std::vector<std::string>{};
};

// A plain UDP socket on 127.0.0.1 (or ::1) with a large receive buffer: the other node.
class Peer {
 public:
  // Port 0 lets the system pick a free port, so several peers can live side by side; port() and
  // target() read the chosen one back.
  explicit Peer(bool v6 = false)
      : sock_(io_, boost::asio::ip::udp::endpoint(
                       v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                          : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                       0)) {
    // 16 << 20 is 16 MiB. Forcing the size past the system limit needs a privilege on Linux, and
    // the result is not checked, so without it the socket keeps its default buffer.
    int size = 16 << 20;
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  uint16_t port() const { return sock_.local_endpoint().port(); }
  std::string target() const {
    const auto ep = sock_.local_endpoint();
    // An IPv6 address contains colons itself, so it goes in brackets to set the port apart, as in
    // [::1]:5000.
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  void sendTo(const boost::asio::ip::udp::endpoint& to, ByteView data) {
    sock_.send_to(boost::asio::buffer(data.data(), data.size()), to);
  }
  // The next datagram, or none within `wait`.
  std::optional<Bytes> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                            boost::asio::ip::udp::endpoint* from = nullptr) {
    // receive_from would block without a limit, so poll does the timed waiting. A timeout and a
    // poll error both come back as no datagram.
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so nothing is cut off. An empty datagram yields an empty Bytes,
    // which differs from nullopt.
    Bytes buf(70000);
    boost::asio::ip::udp::endpoint src;
    const size_t n = sock_.receive_from(boost::asio::buffer(buf), src);
    buf.resize(n);
    if (from != nullptr) *from = src;
    return buf;
  }

 private:
  // Declared before the socket, which is built from it and must be destroyed first. The context is
  // not run, since the calls here are synchronous.
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
};

inline boost::asio::ip::udp::endpoint Loopback(uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

}  // namespace nettest
