// The framework's client of the client API: sends one request record to a node's service
// and reads its reply record.
//
//   brova::Client client(brova::Bn256(), "MorvekService");
//   BlockByIndexReply reply;
//   Error err = client.SendProtobuf(node, BlockByIndexRequest{...}, &reply);
//
// The request path is the request record's type name without its package. By default
// every request dials a fresh connection and closes it afterwards (1000 "client closed").
// A failure comes back with the texts callers parse: "sending: connection read: websocket:
// close 1002 (protocol error): unexpected error: <the server's error>".
//
// Requests to one destination (identity object and path) run one at a time; requests to
// different destinations run in parallel. Plain ws only: an https identity URL cannot be
// dialled.
//
// Send and SendProtobuf are safe for concurrent access from multiple threads without any
// external synchronization: mu_ guards the kept connections, the per-destination locks, the
// keep flag and the byte totals; a destination's own lock is held for its whole request.
// Close and the destructor close connections that a running Send may be using, so they must
// not run beside one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/format.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"
#include "brova/network/encoding.h"
#include "brova/network/protobuf.h"
#include "brova/network/server_identity.h"

namespace brova {

// The close error's text: "websocket: close <code>[ (<label>)][: <text>]".
std::string CloseErrorText(uint16_t code, std::string_view text);

class Client {
 public:
  // NewClient: single-use connections.
  Client(std::shared_ptr<const Suite> suite, std::string service);
  // Closes the kept connections.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Encodes the request, sends it to "<service>/<request type name>" and decodes the reply
  // into *reply (with the suite's constructors) when reply is not null.
  template <Record Req, Record Rep>
  Error SendProtobuf(const network::ServerIdentity& destination, const Req& request, Rep* reply);
  template <Record Req>
  Error SendProtobuf(const network::ServerIdentity& destination, const Req& request) {
    return SendProtobuf<Req, Req>(destination, request, nullptr);
  }

  // One request's bytes, the reply's bytes back.
  Result<Bytes> Send(const network::ServerIdentity& destination, std::string_view path,
                     ByteView request);

  // Keep connections open between requests (until Close or the client's end).
  void SetKeep(bool keep);
  // Closes every open connection.
  void Close();

  // Reply and request bytes so far.
  uint64_t Rx() const;
  uint64_t Tx() const;

  // The request path of a record type: the second piece of its name split at ".".
  template <Record R>
  static std::string PathOf() {
    std::string_view name = R::kRecordName;
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::string(name);
    name = name.substr(dot + 1);
    return std::string(name.substr(0, name.find('.')));
  }

 private:
  // Identities compare by object, not by contents.
  struct Destination {
    const network::ServerIdentity* si;
    std::string path;
    friend auto operator<=>(const Destination&, const Destination&) = default;
  };
  class Conn;

  // The connection, with the destination's lock taken into *held.
  Result<Conn*> NewConnIfNotExist(const network::ServerIdentity& destination,
                                  std::string_view path, std::unique_lock<std::mutex>* held);
  // Requires mu_ held.
  void CloseSingleUseConn(const Destination& destination);
  Error CloseConn(const Destination& destination);

  const std::shared_ptr<const Suite> suite_;
  const std::string service_;

  mutable std::mutex mu_;
  std::map<Destination, std::unique_ptr<Conn>> connections_;          // guarded by mu_
  std::map<Destination, std::shared_ptr<std::mutex>> connections_lock_;  // guarded by mu_
  bool keep_ = false;                                                  // guarded by mu_
  uint64_t rx_ = 0;                                                    // guarded by mu_
  uint64_t tx_ = 0;                                                    // guarded by mu_
};

template <Record Req, Record Rep>
Error Client::SendProtobuf(const network::ServerIdentity& destination, const Req& request,
                           Rep* reply) {
  auto body = network::EncodeBody(request);
  if (!body) return Errorf("encoding: %v", body.error());
  auto answer = Send(destination, PathOf<Req>(), *body);
  if (!answer) return Errorf("sending: %v", answer.error());
  if (reply != nullptr) {
    auto decoded = network::DecodeBody<Rep>(*answer, network::DefaultConstructors(suite_.get()));
    if (!decoded) return Errorf("decoding: %v", decoded.error());
    *reply = std::move(*decoded);
  }
  return {};
}

}  // namespace brova
