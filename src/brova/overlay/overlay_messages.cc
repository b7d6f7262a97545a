/*
 * Gives protocol runs their identifiers and overlay records their type IDs. A token's ID is
 * computed afresh from its six fields on each call, while a round ID comes from a random UUID.
 * Record type IDs derive from each record's kRecordName, so changing that name changes the ID.
 * Registration hands the same record types to the message registry, once per process.
 */
#include "brova/overlay/overlay_messages.h"

#include <algorithm>
#include <mutex>

#include "brova/base/uuid.h"

namespace brova {

namespace {

bool AllZero(const std::array<uint8_t, 16>& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

std::string Text(const std::array<uint8_t, 16>& id) { return UUID(id).String(); }

template <Record T>
network::MessageTypeID TypeOf() {
  return network::ComputeMessageType(T::kRecordName);
}

}  // namespace

std::string RoundID::String() const { return Text(*this); }
bool RoundID::IsNil() const { return AllZero(*this); }

RoundID NewRoundID() {
  RoundID id;
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV4().bytes();
  return id;
}

std::string TokenID::String() const { return Text(*this); }
bool TokenID::IsNil() const { return AllZero(*this); }

TokenID Token::ID() const {
  // The order is fixed by what peers compute, not by the fields' order.
  std::string name(network::kNamespaceBase);
  name += "token/";
  // The IDs are hashed as text with nothing between them, so a change to UUID's printed form would
  // change the resulting token IDs.
  name += Text(RosterID);
  name += Text(RoundID);
  name += Text(ServiceID);
  name += Text(ProtoID);
  name += Text(TreeID);
  name += Text(TreeNodeID);
  TokenID id;
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV5(kNamespaceURL, name).bytes();
  return id;
}

// Works on a copy; since TreeNodeID is part of the hashed name, the copy's ID() must be computed
// again.
Token Token::ChangeTreeNodeID(const ::brova::TreeNodeID& id) const {
  Token t = *this;
  t.TreeNodeID = id;
  return t;
}

// Set during static initialization, so static initializers in other source files cannot rely on
// these values.
const network::MessageTypeID ProtocolMsgID = TypeOf<ProtocolMsg>();
const network::MessageTypeID RequestTreeMsgID = TypeOf<RequestTree>();
const network::MessageTypeID ResponseTreeMsgID = TypeOf<ResponseTree>();
const network::MessageTypeID RequestRosterMsgID = TypeOf<RequestRoster>();
const network::MessageTypeID ConfigMsgID = TypeOf<ConfigMsg>();
const network::MessageTypeID SendTreeMsgID = TypeOf<TreeMarshal>();
const network::MessageTypeID SendRosterMsgID = TypeOf<Roster>();
const network::MessageTypeID TreeMarshalTypeID = TypeOf<TreeMarshal>();
const network::MessageTypeID RosterTypeID = TypeOf<Roster>();

void RegisterOverlayMessages() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished registering.
  std::call_once(once, [] {
    RegisterTreeMessages();
    network::RegisterMessage<ProtocolMsg>();
    network::RegisterMessage<RequestTree>();
    network::RegisterMessage<ResponseTree>();
    network::RegisterMessage<RequestRoster>();
    network::RegisterMessage<ConfigMsg>();
  });
}

}  // namespace brova
