// The server side of the client API: local tools send request records over WebSocket and
// get reply records back.
//
// Wire protocol (binds the node and every client):
// - ws://host:port/<service>/<request record's type name>; every service gets the prefix
//   "/<service>/" and everything below it.
// - A request is one binary message holding the request record's protobuf body (no type
//   ID); the reply is one message of the same message type holding the reply's body. One
//   connection may carry several requests, one after the other.
// - A failure closes the connection with 1002 and "unexpected error: <error>"; a path of no
//   service closes with 4001 "This service doesn't exist".
// - "/ok" answers "ok\n" to any plain web request.
// - A handshake whose Origin names another host and port than its Host header is refused
//   with 403; one without Origin is served.
//
// Safety: the API listens on the loopback address unless the identity names a URL (the
// operator then publishes it); a message above the size cap, an idle connection and a stuck
// handshake end the connection; a listener that cannot bind is an error of Listen, so the
// server's start-up fails visibly. Request bodies never reach a log line.
//
// Each connection is served by a task of its own.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// Serve runs the accept loop on one task while Listen, Stop, Handle and RegisterService come
// from others. In the implementation one mutex guards the listening, stopped and serving
// flags, a read-write lock the routes and services, another mutex the live connections; the
// bound port is an atomic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brova/base/clock.h"
#include "brova/base/error.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/client_request.h"
#include "brova/overlay/service.h"

namespace brova {

// The longest text a close frame holds.
inline constexpr size_t kMaxCloseReason = 123;

// The close texts of the wire protocol.
inline constexpr std::string_view kUnexpectedError = "unexpected error: ";
inline constexpr std::string_view kNoSuchService = "This service doesn't exist";
inline constexpr uint16_t kCloseNoSuchService = 4001;

class WebSocket {
 public:
  struct Options {
    // The host to listen on; empty takes the loopback address, or every interface when
    // the identity names a URL.
    std::string listen_host;
    // A message above this closes the connection (1009).
    size_t max_message_size = size_t{16} << 20;
    // A connection that brings no request for this long is closed.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
    // The longest wait for a request's headers and the WebSocket handshake.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
    // The clock of the profiling pages' timed profiles and stamps.
    const Clock* clock = &SystemClock();
  };

  // The listen address comes from the identity (its URL, else its address's port + 1);
  // "/ok" and the answer for paths of no service are routed.
  static Result<std::unique_ptr<WebSocket>> Create(const network::ServerIdentity& identity,
                                                   Options options);
  static Result<std::unique_ptr<WebSocket>> Create(const network::ServerIdentity& identity) {
    return Create(identity, Options());
  }
  // Stops the server when that was not done.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Binds the listen address: "websocket listener: listen tcp %s: %v" when that fails.
  Error Listen();
  // Serves connections until Stop; blocks. Listen comes first.
  void Serve();
  // Closes the listener, gives open connections 100 ms to end and closes the rest, and
  // returns once every connection's task has ended.
  void Stop();
  // From a successful Listen to Stop.
  bool Listening() const;

  // Routes "/<name>/" to the service; the name "ok" is refused.
  Error RegisterService(const std::string& name, std::shared_ptr<Service> service);
  // Routes a plain web pattern: an exact path, or with a final "/" its whole subtree. The
  // longest matching pattern wins.
  void Handle(const std::string& pattern, WebHandler handler);

  // "host:port" as configured, and the port actually bound (after Listen).
  const std::string& ListenAddress() const;
  uint16_t BoundPort() const;

  class Impl;
  // Use Create.
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  // Connection tasks share the state, so none outlives what it reads.
  std::shared_ptr<Impl> impl_;
};

// The client API's host and port of an identity: from its URL (scheme's port when it
// names none), else its address's port + 1 (in 16 bits). `global` listens everywhere.
Result<std::string> GetWSHostPort(const network::ServerIdentity& identity, bool global);
// 80 for "http", 443 for "https"; "no such scheme: %v" otherwise.
Result<uint16_t> SchemeToPort(std::string_view scheme);

// The text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutCloseReason(std::string_view text, size_t limit = kMaxCloseReason);

}  // namespace brova
