// The node's client request table: the handlers the service registers with the framework's
// service processor, one per request record, and the rule that keeps some requests to callers
// on the loopback address.
//
// The table, in its fixed order (the handler of each request, and where it lives):
//
//    1 BlockLatestRequest     GetLatestBlock        core_views.h
//    2 BlockByIDRequest       GetBlockByID          core_views.h
//    3 BlockByIndexRequest    GetBlockByIndex       core_views.h
//    4 PageRequest            Page                  core_views.h
//    5 MyDataRequest          GetMyData             core_views.h
//    6 AdvertRequest          FingerAdvert          SocialApps (social.h)
//    7 NodeIDRequest          ListNode              core_views.h
//    8 IPRequest              ListIP                ip_replay_views.h
//    9 PayRequest             ListPay               Evidence (evidence.h)
//   10 ReplayRequest          Replay                ip_replay_views.h
//   11 CoinPayRequest         CoinPay               Evidence                   loopback only
//   12 TransferStatusRequest  TransferStatus        Evidence                   loopback only
//   13 NameRequest            Name                  name_view.h                loopback only
//   14 ReleaseRequest         Release               Releases                   loopback only
//   15 OwnRequest             Own                   Releases                   loopback only
//   16 QRCRequest             QRC                   SocialApps (social.h)
//   17 SocialRequest          Social                SocialApps                 loopback only
//   18 CNTPRequest            CNTP                  core_views.h               loopback only
//   19 WorkerQueueRequest     ListWorkerQueue       core_views.h
//   20 LiveWQRequest          ListLiveWorkerQueue   core_views.h
//
// An AdvertRequest for a garden path is loopback only as well: its answer is opened with
// this node's key.
//
// A handler of a feature not built yet is its member of that feature's interface
// (ServiceCore::social, evidence, releases), whose default object answers "<name>: not built
// in this program yet".
//
// initHandlers runs once, while the service is built; the handlers then run on the
// framework's request tasks, several at once, and the two tests below may be called from any
// task.
#pragma once

#include <string_view>

#include "brova/base/error.h"
#include "brova/base/kinds.h"
#include "service/core/forward.h"

namespace service {


// Registers the table on the service, in order; the framework's error of the first handler
// it refuses.
brova::Error initHandlers(ViewsLayer& s);

// True for a request that is answered only to callers on the loopback address: a type of
// the local-only set, or an AdvertRequest whose body names a garden path. A body that does
// not decode is left to the handler, which refuses it.
bool LocalOnlyRequest(std::string_view path, brova::ByteView body);

// A path of the owner's secret garden ("garden/..."), answered only to the owner.
bool IsGardenPath(std::string_view path);

}  // namespace service
