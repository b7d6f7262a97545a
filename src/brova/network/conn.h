// A framework connection: a stream that carries one framed message envelope after another.
// The router is its only user.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "brova/base/error.h"
#include "brova/network/address.h"
#include "brova/network/dispatcher.h"
#include "brova/network/encoding.h"

namespace brova::network {

// A record as a Message to send.
template <Record T>
Message ToMessage(T record) {
  return Message::Of(MessageType<T>(), std::make_shared<T>(std::move(record)));
}

// The byte count of a send together with its failure: a failed send may still have written
// (and counted) part of a frame.
struct Sent {
  uint64_t bytes = 0;
  Error error;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Close() = 0;
  // "tcp://" and the local socket address.
  virtual network::Address Local() const = 0;
  // The next message.
  virtual Result<Envelope> Receive() = 0;
  // The remote socket address as "host:port", without a connection type.
  virtual network::Address Remote() const = 0;
  // Bytes received, length prefixes included.
  virtual uint64_t Rx() const = 0;
  virtual Sent Send(const Message& message) = 0;
  // Bytes sent, length prefixes included.
  virtual uint64_t Tx() const = 0;
  virtual ConnType Type() const = 0;
};

}  // namespace brova::network
