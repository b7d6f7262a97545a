#include "api/records.h"

#include <algorithm>

#include "brova/network/encoding.h"

namespace api {

ErrorText ErrorTextOf(const brova::Error& err) {
  // An empty text is left out like no error: the two read the same.
  if (!err || err.Message().empty()) return std::nullopt;
  return err.Message();
}

void Sort(PeerInfos& peers) {
  // char_traits<char> compares as unsigned bytes, which is the order asked for.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const PeerInfo& a, const PeerInfo& b) { return a.PubKey < b.PubKey; });
}

void RegisterMessages() {
  using brova::network::RegisterMessage;
  // The identifiers come from the names; nobody needs them kept.
  RegisterMessage<Count>();
  RegisterMessage<CountReply>();
  RegisterMessage<Clock>();
  RegisterMessage<ClockReply>();

  RegisterMessage<Peer>();
  RegisterMessage<PeerReply>();

  RegisterMessage<GenesisBlockRequest>();
  RegisterMessage<BlockByIDRequest>();
  RegisterMessage<BlockByIndexRequest>();
  RegisterMessage<BlockLatestRequest>();
  RegisterMessage<MyDataRequest>();
  RegisterMessage<MyDataReply>();
  RegisterMessage<PageRequest>();
  RegisterMessage<PageReply>();
  RegisterMessage<AdvertRequest>();
  RegisterMessage<AdvertReply>();
}

}  // namespace api
