// The peers layer: how this node reaches other nodes and what it knows of their places. It
// holds the mesh map of rows (mesh_map.h), column entries and connector draws (columns.h),
// the client-centre answers (centre_rows.h), the own-row cache (row_cache.h), the column and
// seed sessions (col_sessions.h), the cloud relay and its clients (cloud_relay.h,
// cloud_client.h, cloud_sign.h), the centre sessions clients hold to this node, the session
// helpers and the running session servers (sessions.h), unicast and relaying up (unicast.h),
// the public addresses a row may carry (public_addr.h), the observed address (observed_addr.h),
// the seed lists with their appends (seed_lists.h, seed_fetch.h, seed_refresh.h), the TURN
// credentials and the TURN relay of a full server (turn_creds.h, turn_server.h), and the
// regional address list
// (regional_list.h). The duplicate-run guard (dup_guard.h), going online (go_online.h) and
// the centres of this node (my_centers.h) keep their state in the node's topology object. It
// may use the core layer and below.
//
// Thread safety: as each field says; the feature objects guard themselves.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "brova/base/clock.h"
#include "service/core/service_core.h"
#include "service/peers/centre_rows.h"
#include "service/peers/cloud_relay.h"
#include "service/peers/mesh_map.h"
#include "service/peers/observed_addr.h"
#include "service/peers/regional_list.h"
#include "service/peers/row_cache.h"
#include "service/peers/seed_refresh.h"
#include "service/peers/sessions.h"
#include "service/peers/unicast.h"

namespace service {

class PeersLayer : public ServiceCore {
 public:
  // Column sessions: connector -> the session this node holds to it; for seed sessions, the
  // seed's DID and since when it has been silent. Guarded by colSessMu.
  std::mutex colSessMu;
  std::map<std::string, SessionPtr> colSess;
  std::map<std::string, std::string> seedSessID;
  std::map<std::string, brova::Time> seedQuiet;
  // Connector -> the address a session to it was last dialled at: a client whose tip fell
  // behind cannot read its connectors' addresses from them, yet must dial them again.
  std::map<std::string, std::string> colDialled;
  // The centre sessions clients hold to this node: client -> session. Guarded by centerSessMu.
  std::mutex centerSessMu;
  std::map<std::string, SessionPtr> centerSess;

  // The session servers of a full server (stopped with the service) and the unicast
  // statistics; the mesh map, the seed appends, the client-centre answers and the own-row
  // cache. Each guards itself.
  SessionServers tcp;
  UniStats uni;
  MeshMap mesh;
  SeedRefresh seedRefresh;
  ClientCentres clientCentres;
  OwnRowCache ownRowCache;
  // The cloud relay behind "ECR1" on the session ports; it serves full servers only. Stopped
  // with the service.
  CloudRelay cloudRelay;
  // The regional address list of the session gate and its cards. Guards itself.
  RegionalList cnip;
  // The rounds of observed-address probes and their waiters. Guards itself.
  Whoami whoami;

 protected:
  explicit PeersLayer(Options& o);
};

}  // namespace service
