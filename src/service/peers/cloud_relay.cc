#include "service/peers/cloud_relay.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "brova/network/line_reader.h"
#include "brova/network/tcp_errors.h"
#include "service/base/clock_timer.h"
#include "service/base/timing.h"
#include "service/net/buf_conn.h"
#include "service/peers/cloud_sign.h"

namespace service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Copies of one splice direction at a time.
constexpr size_t kCopyBuf = 64 * 1024;

}  // namespace

std::optional<CloudLine> parseCloudLine(std::string_view line) {
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() < 4 || f[0].size() != 4) return std::nullopt;
  CloudLine out;
  if (f[0] == "WAIT" && f.size() == 4) {
    out.verb = CloudLine::Verb::kWait;
    out.target = Lower(f[1]);
    out.stamp = f[2];
    out.sig = f[3];
    return out;
  }
  if (f[0] == "CALL" && f.size() == 5) {
    out.verb = CloudLine::Verb::kCall;
    out.target = Lower(f[1]);
    out.caller = Lower(f[2]);
    out.stamp = f[3];
    out.sig = f[4];
    return out;
  }
  return std::nullopt;
}

CloudSigned cloudSigned(const CloudLine& line) {
  if (line.verb == CloudLine::Verb::kWait) {
    return {line.target, "wait", line.target + " " + line.stamp};
  }
  return {line.caller, "call", line.target + " " + line.caller + " " + line.stamp};
}

// ---- State ----

struct Waiter {
  explicit Waiter(std::unique_ptr<net::BufConn> c) : conn(std::move(c)) {}
  std::unique_ptr<net::BufConn> conn;
  // Held across each write to the waiter ("OK", a keep-alive, "GO"): a keep-alive looks
  // whether the waiter is still listed while holding it, and a caller takes it only after
  // unlisting, so no keep-alive follows "GO".
  std::mutex wmu;
  std::shared_ptr<ClockTimer> keep;  // guarded by CloudRelayState::mu
};
using WaiterPtr = std::shared_ptr<Waiter>;

class CloudSplice;

struct CloudRelayState : std::enable_shared_from_this<CloudRelayState> {
  using Options = CloudRelay::Options;
  explicit CloudRelayState(Options o) : opt(std::move(o)), clock(*opt.clock) {}

  bool Stopping() const { return opt.stop != nullptr && opt.stop->IsSet(); }

  void ServeWait(std::unique_ptr<net::BufConn> conn, const CloudLine& line);
  void ServeCall(std::unique_ptr<net::BufConn> conn, const CloudLine& line);
  bool cloudWaiting(const std::string& did, const WaiterPtr& w);
  void cloudDrop(const std::string& did, const WaiterPtr& w);
  void ArmKeepAlive(const std::string& did, const WaiterPtr& w);
  void KeepAlive(const std::string& did, const WaiterPtr& w);
  void cloudSplice(std::unique_ptr<net::BufConn> caller, std::unique_ptr<net::BufConn> waiter);
  void SpliceEnded(const CloudSplice* sp);
  void ReleaseSplice();

  const Options opt;
  const brova::Clock& clock;

  mutable std::mutex mu;
  std::condition_variable idle;                     // splices and keep-alives ended
  bool stopped = false;                             // guarded by mu
  std::map<std::string, std::deque<WaiterPtr>> waits;  // guarded by mu: oldest first
  size_t total = 0;                                 // guarded by mu: waiters listed
  size_t splices = 0;                               // guarded by mu: counted splices
  size_t keeping = 0;                               // guarded by mu: keep-alive writes running
  std::map<const CloudSplice*, std::weak_ptr<CloudSplice>> running;  // guarded by mu
};

// Two connections copied both ways on one strand of the pool, each direction until its
// source ends, errs or stays idle for CloudIdle; then its destination's sending side is
// closed, the other direction gets CloudGrace more, and both connections close.
class CloudSplice : public std::enable_shared_from_this<CloudSplice> {
 public:
  CloudSplice(const std::shared_ptr<CloudRelayState>& st, tcp::socket a, brova::Bytes aAhead,
         tcp::socket b, brova::Bytes bAhead)
      : st_(st),
        clock_(st->clock),
        strand_(asio::make_strand(st->opt.executor)),
        socks_{std::move(a), std::move(b)} {
    dirs_[0].pending = std::move(aAhead);  // read ahead from a, bound for b
    dirs_[1].pending = std::move(bAhead);
  }

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      for (int d = 0; d < 2; ++d) {
        self->ArmIdle(d, self->clock_.Mono() + timing::Of(timing::kCloudIdle));
        self->Pump(d);
      }
    });
  }
  // From any task: both connections close, which ends both directions.
  void Cut() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->CloseBoth(); });
  }

 private:
  struct Dir {
    brova::Bytes pending;
    std::array<uint8_t, kCopyBuf> buf;
    bool reading = false;
    bool done = false;
    brova::MonoTime readSince{};
    std::shared_ptr<ClockTimer> idle;
  };
  // Direction d reads socks_[d] and writes socks_[1 - d].
  tcp::socket& Src(int d) { return socks_[d]; }
  tcp::socket& Dst(int d) { return socks_[1 - d]; }

  void Pump(int d) {
    Dir& x = dirs_[d];
    if (x.done) return;
    if (!x.pending.empty()) {
      asio::async_write(Dst(d), asio::buffer(x.pending),
                        asio::bind_executor(strand_, [self = shared_from_this(), d](
                                                         const boost::system::error_code& ec, size_t) {
                          self->dirs_[d].pending.clear();
                          if (ec) return self->End(d);
                          self->Pump(d);
                        }));
      return;
    }
    x.reading = true;
    x.readSince = clock_.Mono();
    Src(d).async_read_some(
        asio::buffer(x.buf),
        asio::bind_executor(strand_, [self = shared_from_this(), d](
                                         const boost::system::error_code& ec, size_t n) {
          Dir& y = self->dirs_[d];
          y.reading = false;
          if (ec || n == 0) return self->End(d);
          asio::async_write(self->Dst(d), asio::buffer(y.buf.data(), n),
                            asio::bind_executor(self->strand_, [self, d](
                                                                   const boost::system::error_code& wec,
                                                                   size_t) {
                              if (wec) return self->End(d);
                              self->Pump(d);
                            }));
        }));
  }

  // The idle limit of a direction's reads: one timer at a time, moved on when it fires
  // early for a read that began later.
  void ArmIdle(int d, brova::MonoTime at) {
    Dir& x = dirs_[d];
    x.idle = ClockTimer::Start(asio::any_io_executor(strand_), clock_, at - clock_.Mono());
    x.idle->AsyncWait([weak = weak_from_this(), d](bool fired) {
      auto self = weak.lock();
      if (!fired || !self) return;
      Dir& y = self->dirs_[d];
      if (y.done) return;
      const brova::MonoTime due = y.readSince + timing::Of(timing::kCloudIdle);
      if (!y.reading || self->clock_.Mono() < due) {
        const brova::MonoTime next =
            y.reading ? due : self->clock_.Mono() + timing::Of(timing::kCloudIdle);
        return self->ArmIdle(d, next);
      }
      // Ends the waiting read as the end of its stream would; the other direction's
      // writes into this socket go on.
      boost::system::error_code ec;
      self->Src(d).shutdown(tcp::socket::shutdown_receive, ec);
      if (ec) self->End(d);
    });
  }

  void End(int d) {
    Dir& x = dirs_[d];
    if (x.done) return;
    x.done = true;
    if (x.idle) x.idle->Stop();
    boost::system::error_code ec;
    Dst(d).shutdown(tcp::socket::shutdown_send, ec);
    if (!dirs_[1 - d].done) {
      grace_ = ClockTimer::Start(asio::any_io_executor(strand_), clock_,
                                 timing::Of(timing::kCloudGrace));
      grace_->AsyncWait([weak = weak_from_this()](bool fired) {
        if (auto self = weak.lock(); self && fired) self->CloseBoth();
      });
      return;
    }
    if (grace_) grace_->Stop();
    CloseBoth();
    if (!finished_) {
      finished_ = true;
      st_->SpliceEnded(this);
    }
  }

  void CloseBoth() {
    for (tcp::socket& s : socks_) {
      boost::system::error_code ec;
      s.close(ec);
    }
  }

  const std::shared_ptr<CloudRelayState> st_;
  const brova::Clock& clock_;
  asio::strand<asio::any_io_executor> strand_;
  std::array<tcp::socket, 2> socks_;  // on the strand: 0 the caller, 1 the waiter
  std::array<Dir, 2> dirs_;           // on the strand
  std::shared_ptr<ClockTimer> grace_;  // on the strand
  bool finished_ = false;              // on the strand
};

// ---- Waiters ----

bool CloudRelayState::cloudWaiting(const std::string& did, const WaiterPtr& w) {
  std::lock_guard lock(mu);
  auto it = waits.find(did);
  return it != waits.end() && std::find(it->second.begin(), it->second.end(), w) != it->second.end();
}

void CloudRelayState::cloudDrop(const std::string& did, const WaiterPtr& w) {
  std::shared_ptr<ClockTimer> keep;
  bool removed = false;
  {
    std::lock_guard lock(mu);
    if (auto it = waits.find(did); it != waits.end()) {
      auto& list = it->second;
      if (auto at = std::find(list.begin(), list.end(), w); at != list.end()) {
        list.erase(at);
        --total;
        removed = true;
      }
      if (list.empty()) waits.erase(it);
    }
    if (removed) keep = std::move(w->keep);
  }
  // A waiter no longer listed belongs to whoever took it off: a caller, a fifth waiter or
  // the relay's stop, each of which closes it.
  if (!removed) return;
  if (keep) keep->Stop();
  w->conn->Close();
}

void CloudRelayState::ArmKeepAlive(const std::string& did, const WaiterPtr& w) {
  auto timer = ClockTimer::Start(opt.executor, clock, timing::Of(timing::kCloudKeepAlive));
  bool listed = false;
  {
    std::lock_guard lock(mu);
    // A caller, a fifth waiter or the stop may have taken the waiter off its list since it was
    // answered: they stop the timer they find, so one armed after them would run on unstopped.
    if (auto it = waits.find(did); !stopped && it != waits.end()) {
      listed = std::find(it->second.begin(), it->second.end(), w) != it->second.end();
    }
    if (listed) {
      w->keep = timer;
      ++keeping;
    }
  }
  if (!listed) {
    timer->Stop();
    return;
  }
  timer->AsyncWait([weak = weak_from_this(), did, w](bool fired) {
    auto self = weak.lock();
    if (!self) return;
    if (fired) self->KeepAlive(did, w);
    std::lock_guard lock(self->mu);
    --self->keeping;
    self->idle.notify_all();
  });
}

void CloudRelayState::KeepAlive(const std::string& did, const WaiterPtr& w) {
  brova::Error err;
  {
    std::lock_guard hold(w->wmu);
    if (!cloudWaiting(did, w)) return;  // taken by a caller, pushed out or dropped
    w->conn->SetWriteDeadline(w->conn->After(timing::Of(timing::kCloudKeepWrite)));
    err = w->conn->Write(std::string_view("\n"));
  }
  if (err) return cloudDrop(did, w);
  ArmKeepAlive(did, w);
}

void CloudRelayState::ServeWait(std::unique_ptr<net::BufConn> conn, const CloudLine& line) {
  auto w = std::make_shared<Waiter>(std::move(conn));
  WaiterPtr pushed;
  bool listed = false;
  brova::Error err;
  {
    std::lock_guard hold(w->wmu);
    {
      std::lock_guard lock(mu);
      auto& list = waits[line.target];
      if (!stopped && (list.size() >= kCloudWaitersPerDID || total < kCloudWaitersMax)) {
        if (list.size() >= kCloudWaitersPerDID) {
          pushed = list.front();
          list.pop_front();
          --total;
        }
        list.push_back(w);
        ++total;
        listed = true;
      } else if (list.empty()) {
        waits.erase(line.target);
      }
    }
    if (listed) {
      w->conn->SetDeadline(std::nullopt);
      err = w->conn->Write(std::string_view("OK\n"));
    } else {
      (void)w->conn->Write(std::string_view("NO\n"));  // refused either way
    }
  }
  if (pushed) {
    std::shared_ptr<ClockTimer> keep;
    {
      std::lock_guard lock(mu);
      keep = std::move(pushed->keep);
    }
    if (keep) keep->Stop();
    pushed->conn->Close();
  }
  if (!listed) return;
  if (err) return cloudDrop(line.target, w);
  ArmKeepAlive(line.target, w);
}

// ---- Callers ----

void CloudRelayState::ServeCall(std::unique_ptr<net::BufConn> conn, const CloudLine& line) {
  WaiterPtr w;
  std::shared_ptr<ClockTimer> keep;
  {
    std::lock_guard lock(mu);
    auto it = waits.find(line.target);
    if (!stopped && splices < kCloudSplices && it != waits.end() && !it->second.empty()) {
      w = it->second.back();
      it->second.pop_back();
      --total;
      if (it->second.empty()) waits.erase(it);
      keep = std::move(w->keep);
      ++splices;
    }
  }
  if (!w) {
    (void)conn->Write(std::string_view("NO\n"));  // closed either way
    return;
  }
  if (keep) keep->Stop();
  brova::Error err;
  {
    std::lock_guard hold(w->wmu);
    // A waiter whose process died has ended its stream: the kernel would still take "GO",
    // and the caller would be spliced to no one.
    if (w->conn->PeerGone()) {
      err = brova::network::ErrEOF;
    } else {
      w->conn->SetWriteDeadline(w->conn->After(timing::Of(timing::kCloudLine)));
      err = w->conn->Write(std::string_view("GO\n"));
    }
  }
  if (err) {
    w->conn->Close();
    (void)conn->Write(std::string_view("NO\n"));  // closed either way
    return ReleaseSplice();
  }
  w->conn->SetWriteDeadline(std::nullopt);
  if (conn->Write(std::string_view("OK\n"))) {
    w->conn->Close();
    return ReleaseSplice();
  }
  conn->SetDeadline(std::nullopt);
  cloudSplice(std::move(conn), std::move(w->conn));
}

void CloudRelayState::cloudSplice(std::unique_ptr<net::BufConn> caller,
                                    std::unique_ptr<net::BufConn> waiter) {
  const auto ahead = [](net::BufConn& c) {
    brova::ByteView b = c.Reader().Buffered();
    return brova::Bytes(b.begin(), b.end());
  };
  brova::Bytes callerAhead = ahead(*caller);
  brova::Bytes waiterAhead = ahead(*waiter);
  auto sp = std::make_shared<CloudSplice>(shared_from_this(), caller->TakeSocket(),
                                     std::move(callerAhead), waiter->TakeSocket(),
                                     std::move(waiterAhead));
  {
    std::lock_guard lock(mu);
    running.emplace(sp.get(), sp);
    if (stopped) sp->Cut();
  }
  sp->Start();
}

void CloudRelayState::SpliceEnded(const CloudSplice* sp) {
  {
    std::lock_guard lock(mu);
    running.erase(sp);
  }
  ReleaseSplice();
}

void CloudRelayState::ReleaseSplice() {
  std::lock_guard lock(mu);
  --splices;
  idle.notify_all();
}

// ---- The relay ----

CloudRelay::CloudRelay(Options options) : st_(std::make_shared<CloudRelayState>(std::move(options))) {}

CloudRelay::~CloudRelay() { Stop(); }

void CloudRelay::serve(tcp_socket conn) {
  CloudRelayState& st = *st_;
  if (!st.opt.full) return;
  // Moved onto the pool's context: the splice's copies run there.
  boost::system::error_code ec;
  const auto protocol = conn.local_endpoint(ec).protocol();
  if (ec) return;
  tcp_socket mine(st.opt.executor);
  mine.assign(protocol, conn.release(ec), ec);
  if (ec) return;
  auto bc = std::make_unique<net::BufConn>(std::move(mine), st.clock, kCloudRelayLineBuf, st.opt.stop);
  bc->SetDeadline(bc->After(timing::Of(timing::kCloudLine)));
  std::array<uint8_t, 4> magic{};
  if (bc->ReadRaw(magic) || std::memcmp(magic.data(), "ECR1", 4) != 0) return;
  brova::Result<std::string> text = brova::network::readLine(bc->Reader());
  if (!text) return;
  const std::optional<CloudLine> line = parseCloudLine(*text);
  if (!line) return;
  const CloudSigned sig = cloudSigned(*line);
  if (!cloudTS(st.clock, line->stamp) || !st.opt.sigOK || !st.opt.sigOK(sig.did, sig.purpose, sig.message, line->sig)) {
    (void)bc->Write(std::string_view("NO\n"));  // closed either way
    return;
  }
  if (line->verb == CloudLine::Verb::kWait) return st.ServeWait(std::move(bc), *line);
  st.ServeCall(std::move(bc), *line);
}

void CloudRelay::Stop() {
  CloudRelayState& st = *st_;
  std::vector<WaiterPtr> waiters;
  std::vector<std::shared_ptr<CloudSplice>> cut;
  std::vector<std::shared_ptr<ClockTimer>> timers;
  {
    std::lock_guard lock(st.mu);
    st.stopped = true;
    for (auto& [did, list] : st.waits) {
      for (WaiterPtr& w : list) {
        if (w->keep) timers.push_back(std::move(w->keep));
        waiters.push_back(std::move(w));
      }
    }
    st.waits.clear();
    st.total = 0;
    for (auto& [p, weak] : st.running) {
      if (auto sp = weak.lock()) cut.push_back(std::move(sp));
    }
  }
  for (auto& t : timers) t->Stop();
  for (auto& w : waiters) w->conn->Close();
  for (auto& sp : cut) sp->Cut();
  cut.clear();
  std::unique_lock lock(st.mu);
  st.idle.wait(lock, [&] { return st.splices == 0 && st.keeping == 0; });
}

size_t CloudRelay::waiting(std::string_view did) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->waits.find(Lower(did));
  return it == st_->waits.end() ? 0 : it->second.size();
}

size_t CloudRelay::waitingTotal() const {
  std::lock_guard lock(st_->mu);
  return st_->total;
}

size_t CloudRelay::splices() const {
  std::lock_guard lock(st_->mu);
  return st_->splices;
}

}  // namespace service
