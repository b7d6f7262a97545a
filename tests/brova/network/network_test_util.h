// Shared parts of the transport tests: a test message, identities, a log collector, free
// loopback ports and the raw peer (python3) runner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brova/base/ed25519.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"

namespace nettest {

using brova::Bytes;
using brova::network::ServerIdentity;

struct TestMsg {
  std::string Text;
  Bytes Data;
  BROVA_RECORD(TestMsg, "network.TestMsg", BROVA_FIELD(Text), BROVA_FIELD(Data));
};

// Never registered.
struct Unregistered {
  std::string Text;
  BROVA_RECORD(Unregistered, "network.Unregistered", BROVA_FIELD(Text));
};

inline const brova::network::MessageTypeID& TestMsgType() {
  static const brova::network::MessageTypeID id = brova::network::RegisterMessage<TestMsg>();
  return id;
}

inline std::shared_ptr<const brova::Suite> Ed() { return brova::Ed25519Suite(); }

// A fresh identity with a random Ed25519 key pair at `address`.
inline std::shared_ptr<ServerIdentity> MakeIdentity(const std::string& address) {
  auto priv = Ed()->RandomScalar();
  auto pub = Ed()->BasePoint()->Mul(*priv);
  auto si = std::make_shared<ServerIdentity>(
      brova::network::NewServerIdentity(pub, brova::network::Address(address)));
  si->SetPrivate(priv);
  return si;
}

inline std::string Hex(const Bytes& b) { return brova::HexEncode(b); }

// The envelope of a record, which must encode.
template <class T>
Bytes Envelope(const T& record) {
  auto e = brova::network::Marshal(record);
  if (!e) std::abort();
  return *e;
}

// A port on `ip` that nothing listens on right now.
// A TCP port of `ip` bound and never listened on while the object lives: connections to it
// are refused, and no other socket can be given it meanwhile.
class HeldPort {
 public:
  explicit HeldPort(const std::string& ip) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

inline int FreePort(const std::string& ip) { return HeldPort(ip).port(); }

// Keeps the log lines it is given (message text only).
class Collector : public brova::log::Logger {
 public:
  explicit Collector(int level) : info_{.DebugLvl = level, .Padding = false, .RawMessage = true} {}
  void Close() override {}
  brova::log::LoggerInfo& GetLoggerInfo() override { return info_; }
  void Log(int level, std::string_view text) override {
    std::lock_guard hold(mu_);
    lines_.emplace_back(level, std::string(text));
  }
  std::vector<std::pair<int, std::string>> Lines() const {
    std::lock_guard hold(mu_);
    return lines_;
  }
  int Count(std::string_view part) const {
    std::lock_guard hold(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.find(part) != std::string::npos;
    }));
  }
  void Clear() {
    std::lock_guard hold(mu_);
    lines_.clear();
  }

 private:
  brova::log::LoggerInfo info_;
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Registers a collector for the life of the object.
class Capture {
 public:
  explicit Capture(int level = 5) : collector_(std::make_shared<Collector>(level)) {
    key_ = brova::log::RegisterLogger(collector_);
  }
  ~Capture() { brova::log::UnregisterLogger(key_); }
  Collector& operator*() { return *collector_; }
  Collector* operator->() { return collector_.get(); }

 private:
  std::shared_ptr<Collector> collector_;
  int key_ = 0;
};

// Waits until `done` holds, false when `limit` passed first; the limit only bounds a hang.
// For state the code under test does not signal (counters, tables, log lines): it is looked
// at every 5 ms, and the pause between looks orders nothing.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The calling task's kernel thread ID.
inline pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until the task `tid` of this process sleeps in the kernel: a blocking call it made
// (a read, a poll) has started waiting. False when the limit passed first.
inline bool WaitBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return WaitUntil(
      [&] {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t name_end = stat.rfind(')');  // the name may hold blanks and parentheses
        return name_end != std::string::npos && stat.size() > name_end + 2 &&
               stat[name_end + 2] == 'S';
      },
      limit);
}

// The python3 that runs the raw peer (the standard library is all it needs); a test that
// uses the raw peer starts with VIMO_REQUIRE_TOOL(nettest::RawPeerPython()).
inline const testutil::Tool& RawPeerPython() {
  static const testutil::Tool python = testutil::FindPython();
  return python;
}

// Runs the raw peer script with the given commands and returns what it printed; a peer that
// fails is a test failure.
inline std::string RawPeer(const std::string& host, int port, const std::vector<std::string>& cmds) {
  std::string args = VIMO_SOURCE_DIR "/tests/brova/network/raw_peer.py " + host + " " +
                     std::to_string(port);
  for (const std::string& c : cmds) args.append(" ").append(testutil::ShellQuote(c));
  return RawPeerPython().Output(args);
}

// The raw peer in a process of its own, for peers that wait for the other side. Its command
// "hold" waits until the test lets go (Release, Output or the end of the object), so that
// the peer keeps its connection exactly as long as the test needs.
class RawPeerTask {
 public:
  RawPeerTask(const std::string& host, int port, const std::vector<std::string>& cmds)
      : child_(testutil::Program{RawPeerPython().path()}, Args(host, port, cmds), Options()) {}
  ~RawPeerTask() { Output(); }
  RawPeerTask(const RawPeerTask&) = delete;
  RawPeerTask& operator=(const RawPeerTask&) = delete;

  // Ends a "hold".
  void Release() { child_.CloseInput(); }
  // What the peer printed; it is let go and waited for first. A peer that failed is a test
  // failure.
  std::string Output() {
    Release();
    if (const int status = child_.Wait(); status != 0 && !failed_) {
      failed_ = true;
      ADD_FAILURE() << "the raw peer ended with " << status << " (its errors are in the log)";
    }
    return child_.Output();
  }

 private:
  static std::vector<std::string> Args(const std::string& host, int port,
                                       const std::vector<std::string>& cmds) {
    std::vector<std::string> args = {VIMO_SOURCE_DIR "/tests/brova/network/raw_peer.py", host,
                                     std::to_string(port)};
    args.insert(args.end(), cmds.begin(), cmds.end());
    return args;
  }
  static testutil::ChildOptions Options() {
    testutil::ChildOptions options;
    options.input = true;          // "hold" reads it to its end
    options.errors_apart = true;  // a traceback goes to the log, not into the output
    return options;
  }

  testutil::ChildProcess child_;
  bool failed_ = false;
};

}  // namespace nettest
