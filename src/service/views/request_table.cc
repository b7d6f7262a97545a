/*
 * Connects each client request type to the code that answers it, and decides which requests are
 * kept to loopback callers. Handlers are thin lambdas that pass the decoded record to a view
 * function or to a feature object of the service. The loopback test goes by the request's type
 * path first and looks into the body only for adverts.
 */
#include "service/views/request_table.h"

#include "api/records.h"
#include "brova/network/protobuf.h"
#include "service/views/core_views.h"
#include "service/views/ip_replay_views.h"
#include "service/views/name_view.h"
#include "service/core/registries.h"
#include "service/views/views_layer.h"

namespace service {

// The parameter type of each lambda ties it to its request. The lambdas hold s by reference, so
// the service must stay at its address while requests can arrive.
brova::Error initHandlers(ViewsLayer& s) {
  // Every handler gets the request the framework decoded for it; the service outlives them.
  return s.RegisterHandlers(
      [&s](api::BlockLatestRequest* r) { return GetLatestBlock(s, *r); },
      [&s](api::BlockByIDRequest* r) { return GetBlockByID(s, *r); },
      [&s](api::BlockByIndexRequest* r) { return GetBlockByIndex(s, *r); },
      [&s](api::PageRequest* r) { return Page(s, *r); },
      [&s](api::MyDataRequest* r) { return GetMyData(s, *r); },
      [&s](api::AdvertRequest* r) { return s.social->FingerAdvert(r); },
      [&s](api::NodeIDRequest* r) { return ListNode(s, *r); },
      [&s](api::IPRequest* r) { return ListIP(s, *r); },
      [&s](api::PayRequest* r) { return s.evidence->ListPay(r); },
      [&s](api::ReplayRequest* r) { return Replay(s, *r); },
      [&s](api::CoinPayRequest* r) { return s.evidence->CoinPay(r); },
      [&s](api::TransferStatusRequest* r) { return s.evidence->TransferStatus(r); },
      [&s](api::NameRequest* r) { return Name(s, *r); },
      [&s](api::ReleaseRequest* r) { return s.releases->Release(r); },
      [&s](api::OwnRequest* r) { return s.releases->Own(r); },
      [&s](api::QRCRequest* r) { return s.social->QRC(r); },
      [&s](api::SocialRequest* r) { return s.social->Social(r); },
      [&s](api::CNTPRequest* r) { return CNTP(s, *r); },
      [&s](api::WorkerQueueRequest* r) { return ListWorkerQueue(s, *r); },
      [&s](api::LiveWQRequest* r) { return ListLiveWorkerQueue(s, *r); });
}

// A case-sensitive prefix test that includes the slash: "garden/a" passes, "garden" and
// "/garden/a" do not.
bool IsGardenPath(std::string_view path) { return path.starts_with("garden/"); }

bool LocalOnlyRequest(std::string_view path, brova::ByteView body) {
  const auto& set = programRegistries().localOnly;
  // The set is tried before any decoding, so a body is parsed only for an AdvertRequest that the
  // set does not already cover.
  if (set.find(path) != set.end()) return true;
  if (path != brova::ServiceProcessor::PathOf<api::AdvertRequest>()) return false;
  brova::Result<api::AdvertRequest> advert = brova::network::DecodeBody<api::AdvertRequest>(body);
  return advert && IsGardenPath(advert->Path);
}

}  // namespace service
