// A service's handle to the server that runs it: its identity, suite and ID, the router's
// connections and valid-peer sets, the other services, processors for network messages,
// protocol constructors, status reporters, the web server's routes, and its buckets of the
// service database.
//
// The service manager makes one per service while the server is built. A context owns
// nothing and changes nothing of its own after it is made; every operation relies on the
// locks of what it reaches.
//
// No service database is opened in this system, so the storage operations report that
// instead of touching a store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "brova/base/suite.h"
#include "brova/network/dispatcher.h"
#include "brova/network/encoding.h"
#include "brova/network/router.h"
#include "brova/network/server_identity.h"
#include "brova/network/valid_peers.h"
#include "brova/overlay/client_request.h"
#include "brova/overlay/protocol_store.h"
#include "brova/overlay/service.h"
#include "brova/overlay/status.h"

namespace brova {

class Server;
class Overlay;
class ServiceManager;
class TreeNodeInstance;
class ProtocolInstance;
struct Tree;
struct TreeNode;

// The key under which the storage version is kept.
inline constexpr std::string_view kDbVersionKey = "dbVersion";

class Context {
 public:
  // newContext: the name comes from the service registry ("" for an unknown ID).
  Context(Server* server, Overlay* overlay, ServiceManager* manager,
          ::brova::ServiceID service_id);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::shared_ptr<const network::ServerIdentity> ServerIdentity() const;
  // The own identity's address.
  std::string String() const;
  std::shared_ptr<const ::brova::Suite> Suite() const;
  ::brova::ServiceID ServiceID() const { return service_id_; }
  bool IsFullServer() const;

  bool GetConn(const network::ServerIdentity& peer) const;
  std::map<network::ServerIdentityID, std::string> GetConnMap() const;
  void AddErrorHandler(network::ErrorHandler handler);
  void SetValidPeers(const network::PeerSetID& id, std::span<const network::ServerIdentity> peers);
  std::vector<network::ServerIdentityID> GetValidPeers(const network::PeerSetID& id) const;
  // SHA-256 of the service ID followed by `data`.
  network::PeerSetID NewPeerSetID(ByteView data) const;

  // Another running service of the same server; null when it does not run.
  std::shared_ptr<::brova::Service> Service(std::string_view name) const;
  // Messages of that type reach the processor, each on a task of its own.
  void RegisterProcessor(std::shared_ptr<network::Processor> processor,
                         const network::MessageTypeID& type);
  void RegisterProcessorFunc(const network::MessageTypeID& type, network::ProcessorFunc fn);
  // Replaces a reporter of the same name; the reporter must live as long as the server.
  void RegisterStatusReporter(const std::string& name, const StatusReporter* reporter);
  std::map<std::string, Status> ReportStatus() const;
  // A route of the client API's web server (a pattern ending in "/" covers its subtree).
  void PublishWebRoute(const std::string& pattern, WebHandler handler);

  // "sending message: %v" when the router fails.
  Error SendRaw(const network::ServerIdentity& peer, const network::Message& message);
  // "protocol registration: %v".
  Result<ProtocolID> ProtocolRegister(std::string_view name, NewProtocolFunc constructor);

  // A tree-node instance of this service's run of the protocol, with the proxy filed under
  // the protocol's name.
  std::shared_ptr<TreeNodeInstance> NewTreeNodeInstance(std::shared_ptr<Tree> tree,
                                                        std::shared_ptr<TreeNode> node,
                                                        std::string_view protocol_name);
  // "creating protocol: %v".
  Result<std::shared_ptr<ProtocolInstance>> CreateProtocol(std::string_view name,
                                                           std::shared_ptr<Tree> tree);
  // "protocol instance regisration: %v".
  Error RegisterProtocolInstance(std::shared_ptr<ProtocolInstance> instance);

  // Storage in the service's buckets.
  template <Record T>
  Error Save(ByteView key, const T& value) {
    auto envelope = network::Marshal(value);
    if (!envelope) return Errorf("marshaling: %v", envelope.error());
    return PutInBucket(key, *envelope);
  }
  // Nothing (and no error) for a key that was never saved.
  Result<network::Message> Load(ByteView key) const;
  Result<std::optional<Bytes>> LoadRaw(ByteView key) const;
  // 0 without a version record.
  Result<int32_t> LoadVersion() const;
  Error SaveVersion(int32_t version);
  // The database handle and the bucket name+"_"+name; throws when the bucket cannot be made.
  std::pair<void*, Bytes> GetAdditionalBucket(std::string_view name);

  // The service's name, and its name followed by "version".
  const Bytes& BucketName() const { return bucket_name_; }
  const Bytes& BucketVersionName() const { return bucket_version_name_; }

  Server* GetServer() const { return server_; }
  Overlay* GetOverlay() const { return overlay_; }

 private:
  Error PutInBucket(ByteView key, ByteView value);

  Overlay* const overlay_;
  Server* const server_;
  const ::brova::ServiceID service_id_;
  ServiceManager* const manager_;
  const Bytes bucket_name_;
  const Bytes bucket_version_name_;
};

}  // namespace brova
