// The cloud relay of a full server: two nodes that cannot reach each other (a phone and the
// computer holding its owner's cloud folder, both behind NAT) meet here. The waiter keeps a
// connection listed under its DID with a signed WAIT line; a caller names that DID in a
// signed CALL line, and the relay splices the two connections and steps out of the way.
//
// Lines (after the four bytes "ECR1"; fields split at any white space):
//   WAIT <did> <unix seconds> <hex signature of "<did> <stamp>", purpose "wait">
//   CALL <target did> <caller did> <unix seconds> <hex signature of
//        "<target> <caller> <stamp>" by the caller, purpose "call">
// Answers: "OK\n", "NO\n" (then closed), "GO\n" to a waiter that was spliced, "\n" as a
// waiter's keep-alive. Malformed lines are closed without a word.
//
// Thread safety: serve runs on the session server's connection task, several at once; the
// keep-alive writes, timers and splice copies run on the service's pool. One mutex guards
// the waiters and the splice count and is never held across a network write; a waiter's
// own mutex orders its "OK", keep-alives and "GO", so that nothing follows "GO".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brova/base/clock.h"
#include "brova/network/sync.h"

namespace service {

// Waiters of one DID; a fifth pushes the oldest out.
inline constexpr size_t kCloudWaitersPerDID = 4;
// Splices running at once; the next caller gets "NO".
inline constexpr size_t kCloudSplices = 200;
// Waiting connections held in all, whatever their DIDs: keys cost nothing to make, so the
// per-DID bound alone would let fresh keys hold every descriptor of the server.
inline constexpr size_t kCloudWaitersMax = 4096;
// The line buffers of the relay and of its clients.
inline constexpr size_t kCloudRelayLineBuf = 4096;
inline constexpr size_t kCloudClientLineBuf = 64;

// A relay line as read; the verb rule knows it by its field count.
struct CloudLine {
  enum class Verb { kWait, kCall };
  Verb verb = Verb::kWait;
  std::string target;  // the waiter's DID, lower case
  std::string caller;  // a CALL's caller DID, lower case
  std::string stamp;
  std::string sig;  // hex
};
// The line (its "\n" included or not) as the relay reads it; none for a line the relay
// closes without a word: fewer than 4 fields, a first field not 4 long, an unknown verb or a
// known one with another field count.
std::optional<CloudLine> parseCloudLine(std::string_view line);
// The DID that must have signed the line, its purpose and the signed text.
struct CloudSigned {
  std::string did;
  std::string_view purpose;
  std::string message;
};
CloudSigned cloudSigned(const CloudLine& line);

// The relay's state, shared with its timers and copies on the pool.
struct CloudRelayState;

class CloudRelay {
 public:
  using tcp_socket = boost::asio::ip::tcp::socket;
  // did, purpose, message, hex signature: true when the signature holds.
  using SigOK = std::function<bool(std::string_view, std::string_view, std::string_view,
                                   std::string_view)>;
  struct Options {
    bool full = false;
    const brova::Clock* clock = &brova::SystemClock();
    // The pool that runs keep-alives, timers and splice copies.
    boost::asio::any_io_executor executor;
    // Ends every wait of the relay; must outlive it.
    const brova::network::Event* stop = nullptr;
    SigOK sigOK;
  };

  explicit CloudRelay(Options options);
  // Stop().
  ~CloudRelay();
  CloudRelay(const CloudRelay&) = delete;
  CloudRelay& operator=(const CloudRelay&) = delete;

  // Serves one connection that begins with "ECR1" (still unread); returns once the
  // connection is closed, listed as a waiter or spliced. A node that is not a full server
  // closes it at once.
  void serve(tcp_socket conn);
  // Closes every waiter and splice and waits until their work on the pool has ended; a
  // connection served afterwards is closed.
  void Stop();

  // For tests and the benchmarks: waiters listed for a DID, in all, and splices running.
  size_t waiting(std::string_view did) const;
  size_t waitingTotal() const;
  size_t splices() const;

 private:
  std::shared_ptr<CloudRelayState> st_;
};

}  // namespace service
