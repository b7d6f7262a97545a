#include "service/request_table.h"

#include "api/records.h"
#include "brova/network/protobuf.h"
#include "service/core_views.h"
#include "service/ip_replay_views.h"
#include "service/name_view.h"
#include "service/registries.h"
#include "service/service.h"

namespace service {

brova::Error initHandlers(Service& s) {
  // Every handler gets the request the framework decoded for it; the service outlives them.
  return s.RegisterHandlers(
      [&s](api::BlockLatestRequest* r) { return GetLatestBlock(s, *r); },
      [&s](api::BlockByIDRequest* r) { return GetBlockByID(s, *r); },
      [&s](api::BlockByIndexRequest* r) { return GetBlockByIndex(s, *r); },
      [&s](api::PageRequest* r) { return Page(s, *r); },
      [&s](api::MyDataRequest* r) { return GetMyData(s, *r); },
      [&s](api::AdvertRequest* r) { return s.seams.FingerAdvert(s, r); },
      [&s](api::NodeIDRequest* r) { return ListNode(s, *r); },
      [&s](api::IPRequest* r) { return ListIP(s, *r); },
      [&s](api::PayRequest* r) { return s.seams.ListPay(s, r); },
      [&s](api::ReplayRequest* r) { return Replay(s, *r); },
      [&s](api::CoinPayRequest* r) { return s.seams.CoinPay(s, r); },
      [&s](api::TransferStatusRequest* r) { return s.seams.TransferStatus(s, r); },
      [&s](api::NameRequest* r) { return Name(s, *r); },
      [&s](api::ReleaseRequest* r) { return s.seams.Release(s, r); },
      [&s](api::OwnRequest* r) { return s.seams.Own(s, r); },
      [&s](api::QRCRequest* r) { return s.seams.QRC(s, r); },
      [&s](api::SocialRequest* r) { return s.seams.Social(s, r); },
      [&s](api::CNTPRequest* r) { return CNTP(s, *r); },
      [&s](api::WorkerQueueRequest* r) { return ListWorkerQueue(s, *r); },
      [&s](api::LiveWQRequest* r) { return ListLiveWorkerQueue(s, *r); });
}

bool IsGardenPath(std::string_view path) { return path.starts_with("garden/"); }

bool LocalOnlyRequest(std::string_view path, brova::ByteView body) {
  const auto& set = programRegistries().localOnly;
  if (set.find(path) != set.end()) return true;
  if (path != brova::ServiceProcessor::PathOf<api::AdvertRequest>()) return false;
  brova::Result<api::AdvertRequest> advert = brova::network::DecodeBody<api::AdvertRequest>(body);
  return advert && IsGardenPath(advert->Path);
}

}  // namespace service
