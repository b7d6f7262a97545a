/*
 * Turns each public call into one request record and one exchange with a node. The public methods
 * fill a record, choose a log note and hand both to Call, which asks Destination for a random
 * roster member, writes the note and sends through the shared framework client. Destination keeps
 * one identity object per address and URL in dials_, so repeated draws of a member reach the same
 * object and with it the same kept connection. The mutex covers that map alone, not the exchange
 * with the node.
 */
#include "api/client.h"

#include <utility>

#include "api/root_suite.h"
#include "brova/log/log.h"
#include "brova/network/address.h"
#include "utils/rng.h"

namespace api {
namespace {

// A host that names every interface: a node listening there answers on loopback.
bool Unspecified(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// The member as it is dialled: on 127.0.0.1 when its address names no host.
brova::network::ServerIdentity Dialled(const brova::network::ServerIdentity& member) {
  // Works on a copy, since the roster is the caller's and its member must go on showing the
  // address as given.
  brova::network::ServerIdentity out = member;
  // A member with a URL is left as it is whatever its host, and so is one whose address is not
  // valid.
  if (out.URL.empty() && out.Address.Valid() && Unspecified(out.Address.Host())) {
    out.Address = brova::network::NewAddress(
        out.Address.ConnType(), brova::network::JoinHostPort("127.0.0.1", out.Address.Port()));
  }
  return out;
}

}  // namespace

// Keeping is switched on before the first send, so connections stay open between calls; the stable
// identities in dials_ are what lets a later call find them again.
Client::Client() : ws_(Suite(), std::string(kNodeServiceName)) { ws_.SetKeep(true); }

// Draws afresh for each call, so two calls in a row may be answered by different nodes, and a
// second GetLatestBlock need not agree with the first.
brova::Result<Client::Target> Client::Destination(const brova::Roster& roster) {
  // Checked before the draw, which has no valid index to give for a size of 0.
  if (roster.List.empty()) return brova::Fail(brova::Error::New("empty roster: no node to ask"));
  const auto& member = roster.List[utils::Rng.below(roster.List.size())];
  // A null entry, if drawn, fails the call; no other member is tried.
  if (!member) return brova::Fail(brova::Error::New("empty roster: no node to ask"));
  std::string key = member->Address;
  // The newline keeps the two parts apart: without it, address "ab" with URL "c" and address "a"
  // with URL "bc" would share one entry.
  key += '\n';
  key += member->URL;
  // Held from the lookup to the return, because two tasks may draw the same new member at once:
  // the first fills the slot and the second finds it filled.
  std::lock_guard hold(mu_);
  auto& slot = dials_[key];
  // Built on the first draw of this address and URL, then reused. Other details that a later
  // roster gives for the same pair do not replace the stored identity.
  if (!slot) slot = std::make_unique<const brova::network::ServerIdentity>(Dialled(*member));
  // The pointer stays good after the lock is released: entries are not erased, and the identity
  // sits behind a unique_ptr, so growth of the map does not move it.
  return Target{member->String(), slot.get()};
}

// Defined here and not in the header, so other sources cannot instantiate it; that is why the
// header's Social template goes through SocialText, which is no template.
template <class Request, class Reply>
brova::Result<Reply> Client::Call(const brova::Roster& roster, const Request& request,
                                  Note note) {
  auto destination = Destination(roster);
  if (!destination) return brova::Fail(destination.error());
  // The line names the member as the roster gives it: the text form of its identity.
  switch (note) {
    case Note::kNone:
      break;
    case Note::kSendingTo:
      brova::log::Lvlf5("Sending message to %v", destination->text);
      break;
    case Note::kSendingToBlankLine:
      brova::log::Lvlf5("\nSending message to %v", destination->text);
      break;
  }
  Reply reply{};
  // Passes the stored identity and not the roster's, since the connection is found by the identity
  // object. On an error the reply is dropped and no second member is asked.
  if (brova::Error err = ws_.SendProtobuf(*destination->dial, request, &reply)) {
    return brova::Fail(err);
  }
  return reply;
}

brova::Result<blockchain::Block> Client::GetBlockByIndex(const brova::Roster& roster,
                                                         uint32_t height) {
  return Call<BlockByIndexRequest, blockchain::Block>(roster, BlockByIndexRequest{height},
                                                       Note::kSendingTo);
}

brova::Result<blockchain::Block> Client::GetLatestBlock(const brova::Roster& roster) {
  return Call<BlockLatestRequest, blockchain::Block>(roster, BlockLatestRequest{},
                                                      Note::kSendingTo);
}

brova::Result<AdvertReply> Client::FingerAdvert(const brova::Roster& roster,
                                                const std::string& target, uint32_t n) {
  // Path and Off keep the record's defaults here, as N does in FingerSite; the two methods share
  // one request type.
  AdvertRequest request;
  request.Target = target;
  request.N = n;
  return Call<AdvertRequest, AdvertReply>(roster, request, Note::kNone);
}

brova::Result<AdvertReply> Client::FingerSite(const brova::Roster& roster,
                                              const std::string& target, const std::string& path,
                                              int64_t offset) {
  // Parts of one file are separate calls with separate draws, so successive offsets may be asked
  // of different members.
  AdvertRequest request;
  request.Target = target;
  request.Path = path;
  request.Off = offset;
  return Call<AdvertRequest, AdvertReply>(roster, request, Note::kNone);
}

brova::Result<MyDataReply> Client::GetMyData(const brova::Roster& roster,
                                             const std::string& type) {
  return Call<MyDataRequest, MyDataReply>(roster, MyDataRequest{type}, Note::kSendingTo);
}

brova::Result<NodeIDReply> Client::ListNode(const brova::Roster& roster, bool long_listing,
                                            uint32_t i, uint32_t j) {
  // The record is filled by position: i and j have the same type, so swapping them would compile
  // and ask for something else.
  return Call<NodeIDRequest, NodeIDReply>(roster, NodeIDRequest{long_listing, i, j},
                                          Note::kSendingToBlankLine);
}

brova::Result<IPReply> Client::ListIP(const brova::Roster& roster, const std::string& ip,
                                      bool long_form) {
  return Call<IPRequest, IPReply>(roster, IPRequest{ip, long_form}, Note::kNone);
}

brova::Result<PayReply> Client::ListPay(const brova::Roster& roster, const std::string& target,
                                        int32_t n) {
  return Call<PayRequest, PayReply>(roster, PayRequest{target, n}, Note::kNone);
}

brova::Result<ReplayReply> Client::Replay(const brova::Roster& roster, uint32_t height) {
  return Call<ReplayRequest, ReplayReply>(roster, ReplayRequest{height}, Note::kNone);
}

brova::Result<CoinPayReply> Client::CoinPay(const brova::Roster& roster, const std::string& to,
                                            uint64_t amount) {
  // The amount is a whole number of the smallest unit: 150000000 means 1.5 coin.
  return Call<CoinPayRequest, CoinPayReply>(roster, CoinPayRequest{to, amount}, Note::kNone);
}

brova::Result<TransferStatusReply> Client::TransferStatus(const brova::Roster& roster, int32_t id) {
  return Call<TransferStatusRequest, TransferStatusReply>(roster, TransferStatusRequest{id},
                                                          Note::kNone);
}

brova::Result<OwnReply> Client::Own(const brova::Roster& roster, const OwnRequest& request) {
  return Call<OwnRequest, OwnReply>(roster, request, Note::kNone);
}

brova::Result<ReleaseReply> Client::Release(const brova::Roster& roster,
                                            const ReleaseRequest& request) {
  return Call<ReleaseRequest, ReleaseReply>(roster, request, Note::kNone);
}

brova::Result<NameReply> Client::Name(const brova::Roster& roster, const NameRequest& request) {
  return Call<NameRequest, NameReply>(roster, request, Note::kNone);
}

brova::Result<WorkerQueueReply> Client::GetWQByHeight(const brova::Roster& roster,
                                                      uint32_t height) {
  return Call<WorkerQueueRequest, WorkerQueueReply>(roster, WorkerQueueRequest{height},
                                                    Note::kSendingTo);
}

brova::Result<LiveWQReply> Client::GetLiveWorkerQueue(const brova::Roster& roster) {
  return Call<LiveWQRequest, LiveWQReply>(roster, LiveWQRequest{}, Note::kSendingTo);
}

brova::Result<CNTPReply> Client::CNTP(const brova::Roster& roster) {
  return Call<CNTPRequest, CNTPReply>(roster, CNTPRequest{}, Note::kNone);
}

brova::Result<QRCReply> Client::QRC(const brova::Roster& roster, const std::string& target) {
  return Call<QRCRequest, QRCReply>(roster, QRCRequest{target}, Note::kNone);
}

brova::Result<SocialReply> Client::SocialText(const brova::Roster& roster, const std::string& op,
                                              std::string json) {
  // The text goes out as given, with no check that it is JSON; Social hands over what the codec
  // wrote.
  return Call<SocialRequest, SocialReply>(roster, SocialRequest{op, std::move(json)},
                                          Note::kNone);
}

}  // namespace api
