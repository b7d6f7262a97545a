// Accepts framework connections on one socket address. Made bound but not accepting;
// Listen runs the accept loop on the caller's task until Stop; a stopped listener never
// accepts again.
//
// Safe for concurrent access from multiple threads without any external synchronization:
// Listen runs on one task while Stop, Address and Listening come from others.
// listening_mu_ guards the listening and closed flags, the quit events and the TLS
// configuration; the acceptor is used only on the pool, through strand_.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/strand.hpp>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/address.h"
#include "brova/network/conn.h"
#include "brova/network/io_pool.h"
#include "brova/network/sync.h"
#include "brova/network/tcp_hooks.h"

namespace brova::network {

using ConnHandler = std::function<void(std::shared_ptr<Conn>)>;

class TLSConfig;

class TCPListener {
 public:
  // Takes a bound, listening acceptor made on `pool`'s context; see
  // NewTCPListenerWithListenAddr.
  TCPListener(std::shared_ptr<IoPool> pool, Acceptor acceptor, ConnType type,
              std::shared_ptr<const Suite> suite);
  // Waits for the tasks that accepted connections were handed to.
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Accepts until Stop, running `handler` with every accepted connection on a task of its
  // own; returns at once for a stopped listener.
  Error Listen(ConnHandler handler);
  Error Stop();
  // The connection type, "://" and the bound socket address.
  network::Address Address() const;
  bool Listening() const;

  // From now on accepted sockets carry a TLS session of this configuration (the TLS
  // transport); set before Listen.
  void SetTLS(std::shared_ptr<const TLSConfig> config);

 private:
  // One accept on the pool; waits for its outcome.
  Result<Socket> AcceptOne();

  std::shared_ptr<IoPool> pool_;
  Acceptor acceptor_;  // used on the pool only, through strand_
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  const ConnType conntype_;
  const std::shared_ptr<const Suite> suite_;
  std::string addr_;  // the bound socket address

  mutable std::mutex listening_mu_;  // over listening_, closed_ and Stop
  bool listening_ = false;           // guarded by listening_mu_
  bool closed_ = false;              // guarded by listening_mu_
  std::shared_ptr<Event> quit_ = std::make_shared<Event>();
  std::shared_ptr<Event> quit_listener_;  // set by the ending accept loop
  WaitGroup tasks_;                       // handlers of accepted connections
  std::shared_ptr<const TLSConfig> tls_;  // guarded by listening_mu_
};

// A listener for a "tcp" or "tls" address: the socket address is
// GetListenAddress(address, listen_address); up to three attempts, 20 ms apart.
Result<std::unique_ptr<TCPListener>> NewTCPListenerWithListenAddr(
    const network::Address& address, std::shared_ptr<const Suite> suite,
    std::string_view listen_address, std::shared_ptr<IoPool> pool);

// The socket address to listen on: the address's port on every interface for an empty
// listen address, the address's port on a bare listen host, or a full listen address as it
// is.
Result<std::string> GetListenAddress(const network::Address& address,
                                     std::string_view listen_address);

}  // namespace brova::network
