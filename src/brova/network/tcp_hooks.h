// Every dial and every listen of the TCP transport passes through these two functions, so
// that a test (or a future transport) can replace the plain socket calls. Both hooks start
// unset; no part of the system sets them.
//
// The hooks are package-level state (registries.h): safe for concurrent access from multiple
// threads without any external synchronization, one mutex in tcp_hooks.cc guards both; a
// hook runs outside it, on the dialling or listening task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/network/io_pool.h"

namespace brova::network {

using Socket = boost::asio::ip::tcp::socket;
using Acceptor = boost::asio::ip::tcp::acceptor;

// Dials `address` ("host:port") for `network` ("tcp"); must give up at `deadline`.
using DialHook = std::function<Result<Socket>(boost::asio::io_context& io,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::string_view network, std::string_view address)>;
// Opens a listening socket on `address` (":port" binds every interface).
using ListenHook = std::function<Result<Acceptor>(boost::asio::io_context& io,
                                                  std::string_view network,
                                                  std::string_view address)>;

// "ip:port" of a socket address, with an IPv6 address in brackets and an IPv4-mapped IPv6
// address written as the IPv4 address.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Replace the hooks; an empty function unsets one.
void SetDialHook(DialHook hook);
void SetListenHook(ListenHook hook);

// One dial attempt that fails after `timeout`, through the dial hook when it is set.
Result<Socket> HookDial(IoPool& pool, std::string_view network, std::string_view address,
                        Duration timeout);
// One listen, through the listen hook when it is set.
Result<Acceptor> HookListen(IoPool& pool, std::string_view network, std::string_view address);

}  // namespace brova::network
