// Every client API record with its fields filled in, for the seeds of the codec harnesses.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/records.h"
#include "brova/base/ed25519.h"
#include "brova/overlay/roster.h"

namespace vimo_fuzz {

// Calls add<T>() for every client API record type.
template <class Add>
void ForEachClientRecordType(Add&& add) {
  // The type is passed as an explicit template argument with no value, so add can be a lambda with
  // a template parameter list. Since Add is itself a template parameter, the word "template" is
  // needed for the "<" to parse. The list has the same types in the same order as the samples
  // below; a new record needs an entry in both.
  add.template operator()<api::BlockLatestRequest>();
  add.template operator()<api::BlockByIDRequest>();
  add.template operator()<api::BlockByIndexRequest>();
  add.template operator()<api::GenesisBlockRequest>();
  add.template operator()<api::PageRequest>();
  add.template operator()<api::PageReply>();
  add.template operator()<api::WorkerQueueRequest>();
  add.template operator()<api::WorkerQueueReply>();
  add.template operator()<api::LiveWQRequest>();
  add.template operator()<api::LiveWQMember>();
  add.template operator()<api::LiveWQReply>();
  add.template operator()<api::ReplayRequest>();
  add.template operator()<api::ReplayRow>();
  add.template operator()<api::ReplayReply>();
  add.template operator()<api::MyDataRequest>();
  add.template operator()<api::MyDataReply>();
  add.template operator()<api::NodeIDRequest>();
  add.template operator()<api::NodeIDReply>();
  add.template operator()<api::IPRequest>();
  add.template operator()<api::IPReply>();
  add.template operator()<api::AdvertRequest>();
  add.template operator()<api::AdvertReply>();
  add.template operator()<api::QRCRequest>();
  add.template operator()<api::QRCReply>();
  add.template operator()<api::PayRequest>();
  add.template operator()<api::PayReply>();
  add.template operator()<api::CoinPayRequest>();
  add.template operator()<api::CoinPayReply>();
  add.template operator()<api::TransferStatusRequest>();
  add.template operator()<api::TransferStatusReply>();
  add.template operator()<api::NameRequest>();
  add.template operator()<api::NameReply>();
  add.template operator()<api::OwnRequest>();
  add.template operator()<api::OwnReply>();
  add.template operator()<api::ReleaseRequest>();
  add.template operator()<api::ReleaseReply>();
  add.template operator()<api::CNTPRequest>();
  add.template operator()<api::CNTPReply>();
  add.template operator()<api::SocialRequest>();
  add.template operator()<api::SocialReply>();
  add.template operator()<api::Count>();
  add.template operator()<api::CountReply>();
  add.template operator()<api::Clock>();
  add.template operator()<api::ClockReply>();
  add.template operator()<api::Peer>();
  add.template operator()<api::PeerInfo>();
  add.template operator()<api::PeerReply>();
}

// Calls fn(name, record) for one filled sample of every client API record.
template <class Fn>
void ForEachClientSample(Fn&& fn) {
  const std::string did(256, 'a');
  blockchain::Block block;
  block.Header->Height = 4;
  block.Header->NodeID = did;
  block.Signature = brova::Bytes(64, 7);

  // Many samples are temporaries that die when the call returns, so fn must encode or copy what it
  // wants to keep, not hold a reference.
  fn("api_block_latest_request", api::BlockLatestRequest{});
  api::BlockByIDRequest by_id;
  // The first and last of 32 bytes differ, so a reversed or shortened value does not equal this
  // one.
  by_id.Value[0] = 1;
  by_id.Value[31] = 0xff;
  fn("api_block_by_id_request", by_id);
  // Above 2147483647 but within 32 unsigned bits, so a codec that goes through a signed 32-bit
  // integer would change it.
  fn("api_block_by_index_request", api::BlockByIndexRequest{4000000000u});
  fn("api_genesis_block_request", api::GenesisBlockRequest{});
  fn("api_page_request", api::PageRequest{1, 10});
  api::PageReply page;
  page.PageRequest = {1, 10};
  page.Total = 5;
  page.Blocks = {block, block};
  // Blocks and an error are set together so that one seed covers both fields; the total of 5 need
  // not match the two blocks.
  page.Error = "No such block at height 3";
  fn("api_page_reply", page);
  fn("api_worker_queue_request", api::WorkerQueueRequest{12});
  api::WorkerQueueReply wq;
  wq.WorkerElems = {{did}, {"b"}};
  // The empty second string must keep its place in the list: dropping it would leave one address.
  wq.Addrs = {"tcp://1.2.3.4:7770", ""};
  wq.Error = "ListWorkerQueue: ChooseNewNode H_12: no rows";
  fn("api_worker_queue_reply", wq);
  fn("api_live_wq_request", api::LiveWQRequest{});
  const api::LiveWQMember member{3, 1, true, did, "1.2.3.4:7770"};
  fn("api_live_wq_member", member);
  api::LiveWQReply live;
  // A filled member beside a default one puts set and unset fields in the same list.
  live.Members = {member, api::LiveWQMember{}};
  fn("api_live_wq_reply", live);
  fn("api_replay_request", api::ReplayRequest{7});
  const api::ReplayRow row{"signers", {"aaaa_aaaa", "b"}, {"1", "0", ""}};
  fn("api_replay_row", row);
  fn("api_replay_reply", api::ReplayReply{"H_2 not replayable: try 3..7", {row, row}});
  fn("api_my_data_request", api::MyDataRequest{"whoami"});
  fn("api_my_data_reply", api::MyDataReply{did});
  fn("api_node_id_request", api::NodeIDRequest{true, 0, 100});
  api::NodeIDReply nodes;
  // JSON text held inside a string: its quotes are content, and need escaping when the outer
  // record is itself written as JSON.
  nodes.Nodes = {R"({"id":"aa"})"};
  // The largest 64-bit value, 18446744073709551615, fits neither a signed 64-bit integer nor,
  // exactly, a double. The two wallets beside one node also show that these lists are not paired
  // up here.
  nodes.Wallets = {UINT64_MAX, 0};
  nodes.Seen = {9};
  nodes.Latest = 9;
  nodes.OCNodes = {"{}"};
  fn("api_node_id_reply", nodes);
  fn("api_ip_request", api::IPRequest{"1.2.3.4", true});
  // The entry holds a newline and quotes within one string, so neither may end it early; the -1
  // needs a signed element type.
  fn("api_ip_reply", api::IPReply{5, {"1.2.3.4\n{\"pk\":\"aa\",\"height\":3}"}, {0, -1}});
  fn("api_advert_request", api::AdvertRequest{"82_c9", 200, "site/index.html", -1});
  api::AdvertReply advert;
  advert.Target = did;
  advert.Data = brova::Bytes{'<', 'b', '>'};
  advert.Tried = {"82_c9: dial failed"};
  advert.Matches = {"aaaa_aaaa  " + did};
  advert.Online = true;
  advert.RTTms = -12;
  // The lowest signed 64-bit value has no positive counterpart, so a parser that reads the digits
  // first and negates afterwards overflows on it.
  advert.GenPassive = INT64_MIN;
  advert.GenList = {"H_9"};
  advert.Size = 1 << 20;
  fn("api_advert_reply", advert);
  fn("api_qrc_request", api::QRCRequest{"82_c9"});
  api::QRCReply qrc;
  qrc.Card = "{}";
  qrc.TS = 1766110915;
  qrc.Now = 1766110920;
  qrc.Online = true;
  qrc.Tried = {"x: y"};
  fn("api_qrc_reply", qrc);
  fn("api_pay_request", api::PayRequest{"82_c9", -1});
  api::PayReply pay;
  pay.Latest = 9;
  pay.PK = did;
  pay.View = "{}";
  pay.Names = {"alice"};
  fn("api_pay_reply", pay);
  fn("api_coin_pay_request", api::CoinPayRequest{"82_c9", 150000000});
  api::CoinPayReply coin;
  coin.To = "82_c9";
  coin.Balance = 1;
  coin.ID = -2;
  coin.Matches = {"m"};
  fn("api_coin_pay_reply", coin);
  fn("api_transfer_status_request", api::TransferStatusRequest{3});
  api::TransferStatusReply status;
  status.State = "sent";
  status.Done = true;
  fn("api_transfer_status_reply", status);
  fn("api_name_request", api::NameRequest{"give", "alice", "82_c9"});
  api::NameReply name;
  name.Name = "alice";
  name.H = 3;
  // Beyond 4294967295, so the price needs more than 32 bits.
  name.Price = 10000000000;
  name.Names = {"alice", "bob"};
  fn("api_name_reply", name);
  fn("api_own_request", api::OwnRequest{"restart", "203.0.113.7"});
  fn("api_own_reply", api::OwnReply{"", "203.0.113.7", "restarting"});
  fn("api_release_request", api::ReleaseRequest{"pull"});
  api::ReleaseReply release;
  release.V = 194;
  release.Files = {"vimo 1234"};
  release.Auto = true;
  release.Newer = 195;
  fn("api_release_reply", release);
  fn("api_cntp_request", api::CNTPRequest{});
  // Nanosecond counts of this size lie 256 apart as doubles, so this odd number comes back intact
  // only if it is handled as an integer throughout.
  fn("api_cntp_reply", api::CNTPReply{1766110915123456789});
  fn("api_social_request", api::SocialRequest{"invite", R"({"key":"82_c9"})"});
  fn("api_social_reply", api::SocialReply{"{}", {"a  b"}, "no such friend"});
  fn("api_count", api::Count{});
  fn("api_count_reply", api::CountReply{-3});
  api::Clock clock;
  auto ed = brova::Ed25519Suite();
  // The curve's base point serves as a valid public key without drawing a key pair, so this part
  // of the seed does not change from run to run.
  auto member_id = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
      ed->BasePoint(), brova::network::Address("tcp://127.0.0.1:7770")));
  clock.Roster = brova::NewRoster({member_id});
  fn("api_clock", clock);
  // 1.5 is exact in binary, so a round trip can be compared without a tolerance.
  fn("api_clock_reply", api::ClockReply{1.5, 4});
  fn("api_peer", api::Peer{"list", {"tcp://1.2.3.4:7770"}});
  api::PeerInfo peer;
  peer.PubKey = "a";
  peer.Address = "tls://1.2.3.4:7770";
  // The count splits into 1766110915 seconds and 123456789 nanoseconds; a codec that keeps only
  // whole seconds or microseconds would lose digits.
  peer.Timestamp = brova::Time(std::chrono::nanoseconds(1766110915123456789));
  // The same object is copied into the reply below, so fn must leave it unchanged.
  fn("api_peer_info", peer);
  api::PeerReply peers;
  // One inbound entry against two outbound ones: the same peer fills both lists, so only their
  // lengths would reveal a swap.
  peers.Inbound = {peer};
  peers.Outbound = {peer, peer};
  fn("api_peer_reply", peers);
}

}  // namespace vimo_fuzz
