// Message proxies translate between the overlay's records and what travels on the wire. The
// overlay picks one by protocol name when sending and by message type when receiving; the
// default proxy sends the overlay's own records as they are.
//
// MessageProxyFactories and MessageProxyStore are safe for concurrent access from multiple
// threads without any external synchronization: each one's mu_ guards its list, and
// GlobalMessageProxyFactories() is package-level state (registries.h). A proxy itself is
// called from the router's and the instances' tasks at once and guards its own state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/dispatcher.h"
#include "brova/network/encoding.h"
#include "brova/overlay/overlay_messages.h"

namespace brova {

// What Unwrap hands back: the protocol's message (empty for tree and roster traffic) and
// the overlay's inner form.
struct UnwrappedMessage {
  network::Message Msg;
  OverlayMsg Overlay;
};

class MessageProxy {
 public:
  virtual ~MessageProxy() = default;
  virtual std::string Name() const = 0;
  // The type of the wire messages it reads.
  virtual network::MessageTypeID PacketType() const = 0;
  virtual Result<UnwrappedMessage> Unwrap(const network::Message& wire) = 0;
  // `msg` is null for tree and roster traffic.
  virtual Result<network::Message> Wrap(const network::Message* msg, const OverlayMsg& info) = 0;
};

// Sends the overlay records as they are; protocol messages travel as ProtocolMsg with the
// protocol message's envelope inside.
class DefaultProtoIO : public MessageProxy {
 public:
  explicit DefaultProtoIO(std::shared_ptr<const Suite> suite) : suite_(std::move(suite)) {}
  std::string Name() const override { return "default"; }
  network::MessageTypeID PacketType() const override { return network::MessageTypeID(); }
  Result<UnwrappedMessage> Unwrap(const network::Message& wire) override;
  Result<network::Message> Wrap(const network::Message* msg, const OverlayMsg& info) override;

 private:
  const std::shared_ptr<const Suite> suite_;
};

using MessageProxyFactory = std::function<std::shared_ptr<MessageProxy>()>;

// Factories filed here give every new overlay one proxy each.
class MessageProxyFactories {
 public:
  void Add(MessageProxyFactory factory);
  std::vector<MessageProxyFactory> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<MessageProxyFactory> factories_;  // guarded by mu_
};
MessageProxyFactories& GlobalMessageProxyFactories();

class MessageProxyStore {
 public:
  // Makes the default proxy; each global factory's proxy is appended and `processor` is
  // registered with `dispatcher` for its packet type.
  MessageProxyStore(std::shared_ptr<const Suite> suite, network::Dispatcher& dispatcher,
                    std::shared_ptr<network::Processor> processor);

  // A proxy whose name is taken is ignored. Registers no processor: the proxy sees only
  // the types the overlay already processes.
  void RegisterMessageProxy(std::shared_ptr<MessageProxy> proxy);
  // The first proxy of that name, else the default one.
  std::shared_ptr<MessageProxy> getByName(std::string_view name) const;
  // The first proxy of that packet type, else the default one.
  std::shared_ptr<MessageProxy> getByPacketType(const network::MessageTypeID& type) const;
  std::shared_ptr<MessageProxy> Default() const { return default_io_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MessageProxy>> protos_;  // guarded by mu_
  const std::shared_ptr<MessageProxy> default_io_;
};

}  // namespace brova
