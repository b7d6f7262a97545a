/*
 * Turns overlay records and protocol messages into wire messages and back, and keeps the list of
 * proxies that can do so. DefaultProtoIO picks its form by which record is set when wrapping and
 * by the wire type when unwrapping. The store builds its list from the global factories once, at
 * construction, and later additions go through RegisterMessageProxy. A lookup that matches nothing
 * falls back to the default proxy, so callers get a proxy in either case.
 */
#include "brova/overlay/message_proxy.h"

#include <stdexcept>

#include "brova/base/format.h"
#include "brova/log/log.h"

namespace brova {

namespace {

// The type ID comes from RegisterMessage<T>(), so it follows from the record's static type and the
// callers never name it.
template <class T>
network::Message WireOf(const std::shared_ptr<T>& record) {
  return network::Message::Of(network::RegisterMessage<T>(), record);
}

}  // namespace

Result<network::Message> DefaultProtoIO::Wrap(const network::Message* msg,
                                              const OverlayMsg& info) {
  // A null pointer and an empty message are treated alike: both fall through to the tree and
  // roster records below.
  if (msg != nullptr && *msg) {
    auto slice = network::Marshal(*msg);
    if (!slice) return Fail(Errorf("marshaling: %v", slice.error()));
    auto pm = std::make_shared<ProtocolMsg>();
    // Without a TreeNodeInfo both tokens keep their default values.
    if (info.TreeNodeInfo) {
      pm->From = info.TreeNodeInfo->From;
      pm->To = info.TreeNodeInfo->To;
    }
    if (info.Config) pm->Config = *info.Config;
    pm->MsgSlice = std::move(*slice);
    pm->MsgType = msg->TypeID();
    return WireOf(pm);
  }
  // The first record set wins and the rest are ignored, so a caller fills in just one.
  if (info.RequestTree) return WireOf(info.RequestTree);
  if (info.ResponseTree) return WireOf(info.ResponseTree);
  if (info.TreeMarshal) return WireOf(info.TreeMarshal);
  if (info.RequestRoster) return WireOf(info.RequestRoster);
  if (info.Roster) return WireOf(info.Roster);
  // No caller gets here; an error instead of a throw keeps a peer-facing path from
  // unwinding.
  return Fail(Error::New("overlay: default wrapper has nothing to wrap"));
}

Result<UnwrappedMessage> DefaultProtoIO::Unwrap(const network::Message& wire) {
  UnwrappedMessage out;
  if (auto r = wire.As<Roster>()) {
    out.Overlay.Roster = r;
  } else if (auto t = wire.As<TreeMarshal>()) {
    out.Overlay.TreeMarshal = t;
  } else if (auto rr = wire.As<RequestRoster>()) {
    out.Overlay.RequestRoster = rr;
  } else if (auto rt = wire.As<ResponseTree>()) {
    out.Overlay.ResponseTree = rt;
  } else if (auto q = wire.As<RequestTree>()) {
    out.Overlay.RequestTree = q;
  } else if (auto pm = wire.As<ProtocolMsg>()) {
    // The suite is handed to the decoder for the inner envelope. A failure here rejects the whole
    // message.
    auto inner = network::Unmarshal(pm->MsgSlice, suite_.get());
    if (!inner) return Fail(Errorf("unmarshaling: %v", inner.error()));
    out.Msg = std::move(*inner);
    // The destination comes first in TreeNodeInfo, the same order SendToTreeNode uses. Swapping
    // the two would route the message to its sender's token.
    out.Overlay.TreeNodeInfo = TreeNodeInfo{pm->To, pm->From};
  } else {
    return Fail(Error::New("default protoIO: unwraping an unknown message type"));
  }
  return out;
}

void MessageProxyFactories::Add(MessageProxyFactory factory) {
  std::lock_guard hold(mu_);
  factories_.push_back(std::move(factory));
}

// Returns a copy, so the store can run the factories without holding this lock.
std::vector<MessageProxyFactory> MessageProxyFactories::List() const {
  std::lock_guard hold(mu_);
  return factories_;
}

MessageProxyFactories& GlobalMessageProxyFactories() {
  static MessageProxyFactories factories;  // its own lock guards it
  return factories;
}

MessageProxyStore::MessageProxyStore(std::shared_ptr<const Suite> suite,
                                     network::Dispatcher& dispatcher,
                                     std::shared_ptr<network::Processor> processor)
    : default_io_(std::make_shared<DefaultProtoIO>(std::move(suite))) {
  const auto factories = GlobalMessageProxyFactories().List();
  for (size_t i = 0; i < factories.size(); ++i) {
    std::shared_ptr<MessageProxy> io = factories[i]();
    // A factory may decline by returning null; its index is then skipped and nothing is
    // registered.
    if (io == nullptr) continue;
    // The type is read before the proxy is moved into the list, as io is null afterwards.
    const network::MessageTypeID type = io->PacketType();
    size_t size = 0;
    {
      std::lock_guard hold(mu_);
      protos_.push_back(std::move(io));
      size = protos_.size();
    }
    // Done outside mu_, so the dispatcher is never entered with the store's lock held.
    dispatcher.RegisterProcessor(processor, {type});
    log::Lvl3("Instantiating MessageProxy", i, "at position", size);
  }
}

void MessageProxyStore::RegisterMessageProxy(std::shared_ptr<MessageProxy> proxy) {
  if (proxy == nullptr) return;
  std::lock_guard hold(mu_);
  const std::string name = proxy->Name();
  // The name check and the append share one lock, so two threads cannot both add the same name.
  // Name() runs under mu_ here and in the lookups, so a proxy's Name and PacketType must not call
  // back into the store.
  for (const auto& io : protos_) {
    if (io->Name() == name) return;
  }
  protos_.push_back(std::move(proxy));
}

std::shared_ptr<MessageProxy> MessageProxyStore::getByName(std::string_view name) const {
  std::lock_guard hold(mu_);
  for (const auto& io : protos_) {
    if (io->Name() == name) return io;
  }
  return default_io_;
}

std::shared_ptr<MessageProxy> MessageProxyStore::getByPacketType(
    const network::MessageTypeID& type) const {
  std::lock_guard hold(mu_);
  for (const auto& io : protos_) {
    if (io->PacketType() == type) return io;
  }
  // For an unknown type the default proxy's Unwrap then returns an error, so the message is
  // refused there and not here.
  return default_io_;
}

}  // namespace brova
