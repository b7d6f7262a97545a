/*
 * Gives one service its view of the server by forwarding calls to the server, its router, the
 * overlay and the service manager. The service ID fixed at construction is added where a call
 * needs an owner, as in new protocol runs and peer-set IDs, so callers don't pass it. Errors from
 * the overlay, the router's send and protocol registration come back with a prefix that names the
 * failed step. The storage calls all end in NoDatabase: as a returned error, or as an exception
 * where the signature has no room for one.
 */
#include "brova/overlay/context.h"

#include <openssl/sha.h>

#include <stdexcept>

#include "brova/base/format.h"
#include "brova/overlay/overlay.h"
#include "brova/overlay/server.h"
#include "brova/overlay/service_manager.h"
#include "brova/overlay/service_registry.h"
#include "brova/overlay/websocket.h"

namespace brova {

namespace {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every storage operation runs in a transaction of the service database, which this
// system never opens.
Error NoDatabase() { return Errorf("tx error: %v", Error::New("no service database is open")); }

}  // namespace

// The pointers are only stored here, not followed, and the bucket names are computed once. A
// service named "Echo" gets the buckets "Echo" and "Echoversion"; an ID without a name gets "" and
// "version".
Context::Context(Server* server, Overlay* overlay, ServiceManager* manager,
                 ::brova::ServiceID service_id)
    : overlay_(overlay),
      server_(server),
      service_id_(service_id),
      manager_(manager),
      bucket_name_(ToBytes(ServiceFactory().Name(service_id))),
      bucket_version_name_(ToBytes(ServiceFactory().Name(service_id) + "version")) {}

// The overlay draws a new round ID for every call, so two calls with the same tree and node make
// two separate runs. Neither tree nor node may be null, because the overlay reads their IDs.
std::shared_ptr<TreeNodeInstance> Context::NewTreeNodeInstance(std::shared_ptr<Tree> tree,
                                                               std::shared_ptr<TreeNode> node,
                                                               std::string_view protocol_name) {
  return overlay_->NewTreeNodeInstanceFromService(std::move(tree), std::move(node),
                                                  ProtocolIDOf(protocol_name), service_id_,
                                                  overlay_->ProxyByName(protocol_name));
}

// On success the instance is bound and its Dispatch already runs on a task of its own. Start is
// not called here; that is left to the caller.
Result<std::shared_ptr<ProtocolInstance>> Context::CreateProtocol(std::string_view name,
                                                                  std::shared_ptr<Tree> tree) {
  auto pi = overlay_->CreateProtocol(name, std::move(tree), service_id_);
  if (!pi) return Fail(Errorf("creating protocol: %v", pi.error()));
  return pi;
}

// The instance's token must belong to a tree-node instance the overlay still holds, and that one
// must not be bound yet. Otherwise the overlay's error comes back behind the prefix.
Error Context::RegisterProtocolInstance(std::shared_ptr<ProtocolInstance> instance) {
  if (Error err = overlay_->RegisterProtocolInstance(std::move(instance))) {
    return Errorf("protocol instance regisration: %v", err);
  }
  return {};
}

std::shared_ptr<const network::ServerIdentity> Context::ServerIdentity() const {
  return server_->Router().Identity();
}

std::string Context::String() const { return ServerIdentity()->Address; }

std::shared_ptr<const ::brova::Suite> Context::Suite() const { return server_->Suite(); }

bool Context::IsFullServer() const { return server_->IsFullNode(); }

bool Context::GetConn(const network::ServerIdentity& peer) const {
  return server_->Router().GetConn(peer);
}

std::map<network::ServerIdentityID, std::string> Context::GetConnMap() const {
  return server_->Router().GetConnMap();
}

void Context::AddErrorHandler(network::ErrorHandler handler) {
  server_->Router().AddErrorHandler(std::move(handler));
}

void Context::SetValidPeers(const network::PeerSetID& id,
                            std::span<const network::ServerIdentity> peers) {
  // The router takes the peers first and the ID second, the reverse of this method's order.
  server_->Router().SetValidPeers(peers, id);
}

std::vector<network::ServerIdentityID> Context::GetValidPeers(const network::PeerSetID& id) const {
  return server_->Router().GetValidPeers(id);
}

// The service ID is hashed ahead of the data, so two services that pass the same data still get
// different sets. Empty data is allowed and gives the hash of the service ID alone.
network::PeerSetID Context::NewPeerSetID(ByteView data) const {
  Bytes input(service_id_.begin(), service_id_.end());
  input.insert(input.end(), data.begin(), data.end());
  network::PeerSetID id;
  // SHA256 writes 32 bytes through the pointer, so PeerSetID must have room for that many.
  SHA256(input.data(), input.size(), id.data());
  return id;
}

std::shared_ptr<::brova::Service> Context::Service(std::string_view name) const {
  return manager_->ServiceByName(name);
}

void Context::RegisterProcessor(std::shared_ptr<network::Processor> processor,
                                const network::MessageTypeID& type) {
  manager_->RegisterProcessor(std::move(processor), type);
}

void Context::RegisterProcessorFunc(const network::MessageTypeID& type, network::ProcessorFunc fn) {
  manager_->RegisterProcessorFunc(type, std::move(fn));
}

void Context::RegisterStatusReporter(const std::string& name, const StatusReporter* reporter) {
  server_->StatusReporters().RegisterStatusReporter(name, reporter);
}

std::map<std::string, Status> Context::ReportStatus() const {
  return server_->StatusReporters().ReportStatus();
}

void Context::PublishWebRoute(const std::string& pattern, WebHandler handler) {
  server_->GetWebSocket().Handle(pattern, std::move(handler));
}

// Goes straight to the router: no message proxy wraps the message and no token is attached. The
// byte count in the router's result is dropped.
Error Context::SendRaw(const network::ServerIdentity& peer, const network::Message& message) {
  network::Sent sent = server_->Router().Send(peer, message);
  if (sent.error) return Errorf("sending message: %v", sent.error);
  return {};
}

Result<ProtocolID> Context::ProtocolRegister(std::string_view name, NewProtocolFunc constructor) {
  auto id = server_->ProtocolRegister(name, std::move(constructor));
  if (!id) return Fail(Errorf("protocol registration: %v", id.error()));
  return id;
}

// Save marshals the value before it calls this, so a value that cannot be marshaled is reported as
// such and not as a missing database.
Error Context::PutInBucket(ByteView /*key*/, ByteView /*value*/) { return NoDatabase(); }

// Fails instead of returning an empty message, which a caller would read as a key that was never
// saved.
Result<network::Message> Context::Load(ByteView /*key*/) const { return Fail(NoDatabase()); }

Result<std::optional<Bytes>> Context::LoadRaw(ByteView /*key*/) const {
  return Fail(NoDatabase());
}

// An error and not 0, since 0 means that the store has no version record.
Result<int32_t> Context::LoadVersion() const { return Fail(NoDatabase()); }

Error Context::SaveVersion(int32_t /*version*/) { return NoDatabase(); }

std::pair<void*, Bytes> Context::GetAdditionalBucket(std::string_view /*name*/) {
  // The return type is a plain pair that cannot carry an Error, so the same text is thrown.
  throw std::runtime_error(NoDatabase().Message());
}

}  // namespace brova
