// The identifiers of protocol runs and the records the overlay exchanges with peers.
//
// A Token names one protocol run on one tree node. All nodes of a run share its first five
// IDs and differ in TreeNodeID, so the token's own ID (a version-5 UUID over the six IDs in
// a fixed order) names one run on one node, the same on every peer.
//
// RegisterOverlayMessages is safe to call from any thread, any number of times.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brova/base/fields.h"
#include "brova/base/kinds.h"
#include "brova/network/encoding.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/protocol_store.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/service.h"
#include "brova/overlay/tree.h"

namespace brova {

struct RoundID : std::array<uint8_t, 16> {
  std::string String() const;
  bool Equal(const RoundID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const RoundID& a, const RoundID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const RoundID& a, const RoundID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

// A fresh random (version 4) round ID.
RoundID NewRoundID();

struct TokenID : std::array<uint8_t, 16> {
  std::string String() const;
  bool Equal(const TokenID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const TokenID& a, const TokenID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const TokenID& a, const TokenID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

// A message type ID in a record field: the same 16 bytes as network::MessageTypeID, which
// carries no field kind of its own. Converts both ways without a cast, so code can treat
// the field as a MessageTypeID; prints as the type's name.
struct PacketTypeID : std::array<uint8_t, 16> {
  PacketTypeID() : std::array<uint8_t, 16>{} {}
  PacketTypeID(const network::MessageTypeID& id) : std::array<uint8_t, 16>(id.bytes()) {}
  operator network::MessageTypeID() const { return network::MessageTypeID(Bytes16()); }
  std::string String() const { return network::MessageTypeID(Bytes16()).String(); }
  bool IsNil() const { return network::MessageTypeID(Bytes16()).IsNil(); }
  const std::array<uint8_t, 16>& Bytes16() const { return *this; }
};

struct Token {
  ::brova::RosterID RosterID{};
  ::brova::TreeID TreeID{};
  ProtocolID ProtoID{};
  ::brova::ServiceID ServiceID{};
  ::brova::RoundID RoundID{};
  ::brova::TreeNodeID TreeNodeID{};

  BROVA_RECORD(Token, "brova.Token", BROVA_FIELD(RosterID), BROVA_FIELD(TreeID),
               BROVA_FIELD(ProtoID), BROVA_FIELD(ServiceID), BROVA_FIELD(RoundID),
               BROVA_FIELD(TreeNodeID));

  TokenID ID() const;
  Token Clone() const { return *this; }
  Token ChangeTreeNodeID(const ::brova::TreeNodeID& id) const;

  friend bool operator==(const Token&, const Token&) = default;
};

// An opaque configuration for a new protocol instance.
struct GenericConfig {
  Bytes Data;

  BROVA_RECORD(GenericConfig, "brova.GenericConfig", BROVA_FIELD(Data));
};

// One message of a protocol run. A sender fills From, To, MsgType, MsgSlice (the protocol
// message's envelope) and Config; ServerIdentity, Msg and Size are set on receipt.
struct ProtocolMsg {
  Token From;
  Token To;
  std::shared_ptr<network::ServerIdentity> ServerIdentity;
  PacketTypeID MsgType;
  network::Message Msg;  // decoded, never on the wire (keeps its field number)
  Bytes MsgSlice;
  uint32_t Size = 0;
  GenericConfig Config;

  BROVA_RECORD(ProtocolMsg, "brova.ProtocolMsg", BROVA_FIELD(From), BROVA_FIELD(To),
               BROVA_FIELD(ServerIdentity), BROVA_FIELD(MsgType), BROVA_PRIVATE(Msg),
               BROVA_FIELD(MsgSlice), BROVA_FIELD(Size), BROVA_FIELD(Config));
};

struct RequestTree {
  ::brova::TreeID TreeID{};
  // 1 from this system; 0 marks an older peer, which wants a bare TreeMarshal back.
  uint32_t Version = 0;

  BROVA_RECORD(RequestTree, "brova.RequestTree", BROVA_FIELD(TreeID), BROVA_FIELD(Version));
};

struct ResponseTree {
  std::shared_ptr<::brova::TreeMarshal> TreeMarshal;
  std::shared_ptr<::brova::Roster> Roster;

  BROVA_RECORD(ResponseTree, "brova.ResponseTree", BROVA_FIELD(TreeMarshal),
               BROVA_FIELD(Roster));
};

struct RequestRoster {
  ::brova::RosterID RosterID{};

  BROVA_RECORD(RequestRoster, "brova.RequestRoster", BROVA_FIELD(RosterID));
};

// A configuration for the instance whose token ID is Dest.
struct ConfigMsg {
  GenericConfig Config;
  TokenID Dest{};

  BROVA_RECORD(ConfigMsg, "brova.ConfigMsg", BROVA_FIELD(Config), BROVA_FIELD(Dest));
};

// The two ends of a protocol message; never travels.
struct TreeNodeInfo {
  Token To;
  Token From;
};

// The overlay's inner form of any overlay record; never travels. A protocol message sets
// TreeNodeInfo (and Config when it has one); every other message sets exactly one part.
struct OverlayMsg {
  std::optional<::brova::TreeNodeInfo> TreeNodeInfo;
  std::shared_ptr<::brova::RequestRoster> RequestRoster;
  std::shared_ptr<::brova::Roster> Roster;
  std::shared_ptr<::brova::RequestTree> RequestTree;
  std::shared_ptr<::brova::ResponseTree> ResponseTree;
  std::shared_ptr<::brova::TreeMarshal> TreeMarshal;
  std::shared_ptr<GenericConfig> Config;
};

// The message type IDs of the overlay's records. TreeMarshal and Roster each have two
// names of the same value.
extern const network::MessageTypeID ProtocolMsgID;
extern const network::MessageTypeID RequestTreeMsgID;
extern const network::MessageTypeID ResponseTreeMsgID;
extern const network::MessageTypeID RequestRosterMsgID;
extern const network::MessageTypeID ConfigMsgID;
extern const network::MessageTypeID SendTreeMsgID;       // TreeMarshal
extern const network::MessageTypeID SendRosterMsgID;     // Roster
extern const network::MessageTypeID TreeMarshalTypeID;   // = SendTreeMsgID
extern const network::MessageTypeID RosterTypeID;        // = SendRosterMsgID

// Registers the records above (and TreeMarshal and Roster) with the message registry;
// safe to call more than once.
void RegisterOverlayMessages();

}  // namespace brova
