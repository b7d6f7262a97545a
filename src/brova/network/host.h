// The router's listening and dialling side.
//
// A TCPHost is as thread-safe as its listener: safe for concurrent access from multiple
// threads without any external synchronization; Connect may run on many tasks at once.
#pragma once

#include <memory>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/address.h"
#include "brova/network/conn.h"
#include "brova/network/io_pool.h"
#include "brova/network/server_identity.h"
#include "brova/network/tcp_listener.h"

namespace brova::network {

class Host {
 public:
  virtual ~Host() = default;
  virtual network::Address Address() const = 0;
  // A new connection to `peer`, by the connection type of its address.
  virtual Result<std::shared_ptr<Conn>> Connect(const ServerIdentity& peer) = 0;
  // The accept loop, on the caller's task, until Stop.
  virtual Error Listen(ConnHandler handler) = 0;
  virtual bool Listening() const = 0;
  virtual Error Stop() = 0;
};

// The host of "tcp" and "tls" addresses. It owns the Asio pool its sockets run on.
class TCPHost : public Host {
 public:
  TCPHost(std::shared_ptr<const Suite> suite, std::shared_ptr<const ServerIdentity> sid,
          std::shared_ptr<IoPool> pool, std::unique_ptr<TCPListener> listener);

  network::Address Address() const override { return listener_->Address(); }
  Result<std::shared_ptr<Conn>> Connect(const ServerIdentity& peer) override;
  Error Listen(ConnHandler handler) override { return listener_->Listen(std::move(handler)); }
  bool Listening() const override { return listener_->Listening(); }
  Error Stop() override { return listener_->Stop(); }

 private:
  const std::shared_ptr<const Suite> suite_;
  const std::shared_ptr<const ServerIdentity> sid_;
  const std::shared_ptr<IoPool> pool_;
  const std::unique_ptr<TCPListener> listener_;
};

// A host for `identity`'s address, listening on GetListenAddress(address, listen_address).
Result<std::unique_ptr<TCPHost>> NewTCPHostWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address);

}  // namespace brova::network
