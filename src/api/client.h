// Client: the one way the program talks to a node's client API. Each method sends one
// request record to a member of a roster, drawn at random, and returns the decoded reply.
//
//   api::Client client = api::NewClient();
//   brova::Result<blockchain::Block> tip = client.GetLatestBlock(*group.Roster);
//
// Requests go to "/MorvekService/<request record's name>" on the member's port plus one.
// Errors are the framework client's, unchanged: "encoding: …", "sending: …" (a node that
// cannot be reached, or a refusal: "… (protocol error): unexpected error: <the node's text>")
// and "decoding: …"; an empty roster fails at once with "empty roster: no node to ask".
// A refusal that a handler puts into a reply's Error field is a successful call.
//
// A member whose host is unspecified (0.0.0.0, :: or none, as key/public.toml names a node
// that listens everywhere) is dialled on 127.0.0.1: the client API listens on loopback.
//
// Connections are kept per destination for the Client's life. A Client may be used from
// several tasks at once; calls to one destination run one after the other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/records.h"
#include "blockchain/model/records.h"
#include "brova/base/error.h"
#include "brova/base/json.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/websocket_client.h"

namespace api {

// The framework service that answers the client API.
inline constexpr std::string_view kNodeServiceName = "MorvekService";

class Client {
 public:
  // A new framework client for "MorvekService" and the root Suite.
  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  brova::Result<blockchain::Block> GetBlockByIndex(const brova::Roster& roster, uint32_t height);
  brova::Result<blockchain::Block> GetLatestBlock(const brova::Roster& roster);
  // The advert and status of target; n > 0 also lists its blocks over n heights.
  brova::Result<AdvertReply> FingerAdvert(const brova::Roster& roster, const std::string& target,
                                          uint32_t n);
  // One part of one public file of target.
  brova::Result<AdvertReply> FingerSite(const brova::Roster& roster, const std::string& target,
                                        const std::string& path, int64_t offset);
  brova::Result<MyDataReply> GetMyData(const brova::Roster& roster, const std::string& type);
  brova::Result<NodeIDReply> ListNode(const brova::Roster& roster, bool long_listing, uint32_t i,
                                      uint32_t j);
  brova::Result<IPReply> ListIP(const brova::Roster& roster, const std::string& ip,
                                bool long_form);
  brova::Result<PayReply> ListPay(const brova::Roster& roster, const std::string& target,
                                  int32_t n);
  brova::Result<ReplayReply> Replay(const brova::Roster& roster, uint32_t height);
  // amount in units of 1e-8 coin.
  brova::Result<CoinPayReply> CoinPay(const brova::Roster& roster, const std::string& to,
                                      uint64_t amount);
  brova::Result<TransferStatusReply> TransferStatus(const brova::Roster& roster, int32_t id);
  // These three send the caller's record as it stands.
  brova::Result<OwnReply> Own(const brova::Roster& roster, const OwnRequest& request);
  brova::Result<ReleaseReply> Release(const brova::Roster& roster, const ReleaseRequest& request);
  brova::Result<NameReply> Name(const brova::Roster& roster, const NameRequest& request);
  brova::Result<WorkerQueueReply> GetWQByHeight(const brova::Roster& roster, uint32_t height);
  brova::Result<LiveWQReply> GetLiveWorkerQueue(const brova::Roster& roster);
  brova::Result<CNTPReply> CNTP(const brova::Roster& roster);
  brova::Result<QRCReply> QRC(const brova::Roster& roster, const std::string& target);
  // Sends op with the JSON text of data (any value the JSON codec writes).
  template <class T>
  brova::Result<SocialReply> Social(const brova::Roster& roster, const std::string& op,
                                    const T& data) {
    return SocialText(roster, op, brova::json::Encode(data));
  }
  brova::Result<SocialReply> SocialText(const brova::Roster& roster, const std::string& op,
                                        std::string json);

 private:
  // The level-5 line a method writes before it sends.
  enum class Note { kNone, kSendingTo, kSendingToBlankLine };

  template <class Request, class Reply>
  brova::Result<Reply> Call(const brova::Roster& roster, const Request& request, Note note);

  // The member drawn for one call: its text form, and the identity this client dials.
  struct Target {
    std::string text;
    const brova::network::ServerIdentity* dial;
  };
  brova::Result<Target> Destination(const brova::Roster& roster);

  brova::Client ws_;

  std::mutex mu_;
  // Our own copy of every destination, by address and URL: the framework client keeps its
  // connections by identity object, and a caller's roster may not outlive the call.
  std::map<std::string, std::unique_ptr<const brova::network::ServerIdentity>> dials_;  // guarded by mu_
};

// NewClient: a fresh Client; never fails.
inline Client NewClient() { return Client(); }

}  // namespace api
