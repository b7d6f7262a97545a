/*
 * Checks how overlay traffic is identified, wrapped and put on the wire. Token and protocol IDs
 * are compared with UUIDs from an outside uuidgen, and the field numbers of ProtocolMsg with what
 * protoc reads from the bytes, so that the code is not judged by itself. The proxy tests cover the
 * choice of a MessageProxy by name or packet type, then the default one in both directions: Wrap
 * turns a message and an OverlayMsg into one network message, and Unwrap splits it again. Types
 * must be registered before bytes of them can be decoded, which the fixture does for Hello and the
 * overlay's own messages.
 */
#include "brova/overlay/overlay_messages.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brova/base/ed25519.h"
#include "brova/base/uuid.h"
#include "brova/network/encoding.h"
#include "brova/overlay/message_proxy.h"
#include "testing/uuidgen.h"

namespace {

using brova::MessageProxy;
using brova::MessageProxyStore;
using brova::OverlayMsg;
using brova::ProtocolMsg;
using brova::Token;
using brova::network::Message;

struct Hello {
  int64_t N = 0;
  BROVA_RECORD(Hello, "overlaytest.Hello", BROVA_FIELD(N));
};

// Never registered.
struct Stranger {
  int64_t N = 0;
  BROVA_RECORD(Stranger, "overlaytest.Stranger", BROVA_FIELD(N));
};

// An ID with the same byte throughout, so that an ID in the wrong place is easy to recognise.
template <class ID>
ID Filled(uint8_t b) {
  ID id;
  id.fill(b);
  return id;
}

// Six different values, one for each field: with two alike, swapping them would go unnoticed.
Token SampleToken() {
  Token t;
  t.RosterID = Filled<brova::RosterID>(1);
  t.TreeID = Filled<brova::TreeID>(2);
  t.ProtoID = Filled<brova::ProtocolID>(3);
  t.ServiceID = Filled<brova::ServiceID>(4);
  t.RoundID = Filled<brova::RoundID>(5);
  t.TreeNodeID = Filled<brova::TreeNodeID>(6);
  return t;
}

TEST(TokenTest, IdIsTheNameBasedUuidOfTheIdsInTheirFixedOrder) {
  const testutil::Tool uuidgen = testutil::FindUuidgen();
  VIMO_REQUIRE_TOOL(uuidgen);
  const Token t = SampleToken();
  // Roster, round, service, protocol, tree, node: not the order of the fields.
  const std::string name = "https://zorvane.org/token/" + t.RosterID.String() +
                           t.RoundID.String() + t.ServiceID.String() + t.ProtoID.String() +
                           t.TreeID.String() + t.TreeNodeID.String();
  // The IDs are joined as strings, without separators, behind the token prefix. With the sample
  // token the bytes follow as 1, 5, 4, 3, 2, 6. Any other order gives another UUID, and nodes that
  // disagree on it would not recognise each other's tokens.
  EXPECT_EQ(t.ID().String(), testutil::UuidgenURL(uuidgen, name));
  // Protocol IDs are asked for with --md5, which makes them version 3 UUIDs; the token call above
  // leaves the helper's default.
  EXPECT_EQ(brova::ProtocolIDOf("Ping").String(),
            testutil::UuidgenURL(uuidgen, "https://zorvane.org/protocolname/Ping", "--md5"));
}

TEST(TokenTest, EveryFieldAndItsPlaceCount) {
  const Token t = SampleToken();
  // The same six values, two of them swapped between fields.
  Token swapped = t;
  // Now the roster holds the 2s and the tree the 1s. The hashed name runs 2, 5, 4, 3, 1, 6 instead
  // of 1, 5, 4, 3, 2, 6, so the ID must change although the set of values has not.
  std::copy(t.TreeID.begin(), t.TreeID.end(), swapped.RosterID.begin());
  std::copy(t.RosterID.begin(), t.RosterID.end(), swapped.TreeID.begin());
  EXPECT_NE(swapped.ID(), t.ID());

  // Returns a changed copy and leaves `t` alone: putting the old node ID back yields a token equal
  // to `t`. This is how one run is addressed at its different nodes.
  const Token moved = t.ChangeTreeNodeID(Filled<brova::TreeNodeID>(9));
  EXPECT_NE(moved.ID(), t.ID());
  EXPECT_EQ(moved.TreeNodeID, Filled<brova::TreeNodeID>(9));
  EXPECT_EQ(moved.ChangeTreeNodeID(t.TreeNodeID), t);
  EXPECT_EQ(t.Clone().ID(), t.ID());
  EXPECT_EQ(t.ID(), SampleToken().ID());  // the same on every call and node
}

TEST(ProtocolIdTest, NamesMapToDistinctIdsAndBack) {
  brova::ProtocolStorage store;
  // The storage accepts a null constructor here; these checks concern names and IDs.
  auto a = store.Register("Alpha", nullptr);
  auto b = store.Register("Beta", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(store.ProtocolIDToName(*a), "Alpha");
  EXPECT_EQ(store.ProtocolIDToName(*b), "Beta");
  // An ID can be computed for any name, registered or not, so having one says nothing about
  // whether the protocol exists.
  EXPECT_FALSE(store.ProtocolExists(brova::ProtocolIDOf("Gamma")));
  auto again = store.Register("Alpha", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Protocol -Alpha- already exists - not overwriting");
}

// A proxy that only has a name and a packet type.
class NamedProxy : public MessageProxy {
 public:
  NamedProxy(std::string name, brova::network::MessageTypeID type)
      : name_(std::move(name)), type_(type) {}
  std::string Name() const override { return name_; }
  brova::network::MessageTypeID PacketType() const override { return type_; }
  // Unwrap and Wrap succeed with empty values: the store test looks proxies up and does not send
  // through them.
  brova::Result<brova::UnwrappedMessage> Unwrap(const Message&) override {
    return brova::UnwrappedMessage{};
  }
  brova::Result<Message> Wrap(const Message*, const OverlayMsg&) override { return Message(); }

 private:
  std::string name_;
  brova::network::MessageTypeID type_;
};

TEST(MessageProxyStoreTest, DefaultUnlessRegisteredAndFirstNameWins) {
  brova::network::BlockingDispatcher dispatcher;
  MessageProxyStore store(brova::Ed25519Suite(), dispatcher, nullptr);
  auto def = store.Default();
  EXPECT_EQ(def->Name(), "default");
  // The default proxy has a nil packet type, so it is not found by its type below but as the
  // fallback when no proxy claims the type asked for.
  EXPECT_TRUE(def->PacketType().IsNil());
  EXPECT_EQ(store.getByName("anything"), def);
  EXPECT_EQ(store.getByPacketType(brova::ProtocolMsgID), def);

  const auto type = brova::network::ComputeMessageType("overlaytest.Wire");
  auto first = std::make_shared<NamedProxy>("mine", type);
  store.RegisterMessageProxy(first);
  // Same name, another packet type. If the store still filed it by type, ProtocolMsgID would lead
  // to this proxy, which unwraps everything to nothing, instead of the default one.
  store.RegisterMessageProxy(std::make_shared<NamedProxy>("mine", brova::ProtocolMsgID));
  EXPECT_EQ(store.getByName("mine"), first);
  EXPECT_EQ(store.getByPacketType(type), first);
  EXPECT_EQ(store.getByPacketType(brova::ProtocolMsgID), def);  // the second was ignored
}

class DefaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Decoding finds a type by the ID it was registered under, so this has to happen before the
    // first Unmarshal or Unwrap.
    brova::RegisterOverlayMessages();
    brova::network::RegisterMessage<Hello>();
  }
  brova::DefaultProtoIO io_{brova::Ed25519Suite()};
};

TEST_F(DefaultProxyTest, ProtocolMessageRoundTrip) {
  const Token from = SampleToken();
  const Token to = from.ChangeTreeNodeID(Filled<brova::TreeNodeID>(7));
  OverlayMsg info;
  // To comes first in this initializer, then From.
  info.TreeNodeInfo = brova::TreeNodeInfo{to, from};
  info.Config = std::make_shared<brova::GenericConfig>(brova::GenericConfig{{1, 2, 3}});
  const Message hello = Message::Of(brova::network::RegisterMessage<Hello>(),
                                    std::make_shared<Hello>(Hello{42}));
  auto wire = io_.Wrap(&hello, info);
  ASSERT_TRUE(wire) << wire.error().Message();
  ASSERT_EQ(wire->TypeID(), brova::ProtocolMsgID);
  auto pm = wire->As<ProtocolMsg>();
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->From, from);
  EXPECT_EQ(pm->To, to);
  EXPECT_EQ(pm->Config.Data, (brova::Bytes{1, 2, 3}));
  EXPECT_EQ(brova::network::MessageTypeID(pm->MsgType), hello.TypeID());
  // Wrap does not fill in the sender's identity.
  EXPECT_EQ(pm->ServerIdentity, nullptr);

  // Through the envelope, as a peer gets it.
  auto bytes = brova::network::Marshal(*wire);
  ASSERT_TRUE(bytes);
  auto received = brova::network::Unmarshal(*bytes, brova::Ed25519Suite().get());
  ASSERT_TRUE(received) << received.error().Message();
  auto out = io_.Unwrap(*received);
  ASSERT_TRUE(out) << out.error().Message();
  auto got = out->Msg.As<Hello>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->N, 42);
  ASSERT_TRUE(out->Overlay.TreeNodeInfo);
  EXPECT_EQ(out->Overlay.TreeNodeInfo->From, from);
  EXPECT_EQ(out->Overlay.TreeNodeInfo->To, to);
  EXPECT_EQ(out->Overlay.Config, nullptr);  // the configuration travels as a ConfigMsg
}

TEST_F(DefaultProxyTest, TreeAndRosterTrafficTravelsAsItIs) {
  OverlayMsg info;
  info.RequestTree = std::make_shared<brova::RequestTree>(
      brova::RequestTree{Filled<brova::TreeID>(8), 1});
  // Without a protocol message, the record set in the OverlayMsg decides what is sent. It travels
  // as its own type, not inside a ProtocolMsg, and Unwrap puts it back into Overlay with Msg left
  // empty.
  auto wire = io_.Wrap(nullptr, info);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->TypeID(), brova::RequestTreeMsgID);
  auto out = io_.Unwrap(*wire);
  ASSERT_TRUE(out);
  ASSERT_NE(out->Overlay.RequestTree, nullptr);
  EXPECT_EQ(out->Overlay.RequestTree->Version, 1u);
  EXPECT_FALSE(out->Msg);

  EXPECT_EQ(brova::SendRosterMsgID, brova::network::MessageType<brova::Roster>());
  EXPECT_EQ(brova::SendTreeMsgID, brova::TreeMarshalType());

  // Neither a message nor an overlay record: an error, not an empty message.
  auto nothing = io_.Wrap(nullptr, OverlayMsg{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "overlay: default wrapper has nothing to wrap");
}

TEST_F(DefaultProxyTest, UnwrapRefusals) {
  // Hello is registered, yet refused: a protocol's message has to come inside a ProtocolMsg.
  auto other = io_.Unwrap(Message::Of(brova::network::RegisterMessage<Hello>(),
                                      std::make_shared<Hello>(Hello{1})));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "default protoIO: unwraping an unknown message type");

  // An inner envelope of a type nobody registered.
  auto body = brova::network::pb::EncodeWithPrefix(
      Stranger{5}, brova::network::ComputeMessageType(Stranger::kRecordName).bytes());
  ASSERT_TRUE(body);
  auto pm = std::make_shared<ProtocolMsg>();
  pm->MsgSlice = *body;
  auto bad = io_.Unwrap(Message::Of(brova::ProtocolMsgID, pm));
  ASSERT_FALSE(bad);
  auto direct = brova::network::Unmarshal(*body, brova::Ed25519Suite().get());
  ASSERT_FALSE(direct);
  EXPECT_EQ(bad.error().Message(), "unmarshaling: " + direct.error().Message());
}

TEST_F(DefaultProxyTest, ProtocolMsgWireFields) {
  auto pm = std::make_shared<ProtocolMsg>();
  pm->From = SampleToken();
  pm->To = SampleToken();
  pm->MsgType = brova::ProtocolMsgID;
  pm->MsgSlice = {9, 9};
  pm->Size = 77;
  pm->Config.Data = {1};
  auto data = brova::network::Marshal(Message::Of(brova::ProtocolMsgID, pm));
  ASSERT_TRUE(data);
  const testutil::Tool protoc = testutil::FindTool("protoc");
  VIMO_REQUIRE_TOOL(protoc);
  // Skips the 16 bytes of the message type ID; what follows is the protobuf body.
  const std::string body(data->begin() + 16, data->end());
  const std::string out = protoc.Output("--decode_raw", body);
  // From 1, To 2, no identity (3) or decoded message (5), MsgType 4, MsgSlice 6, Size 7,
  // Config 8.
  for (const char* field : {"1 {", "2 {", "4: \"", "6: \"", "7: 77", "8 {"}) {
    EXPECT_NE(out.find(field), std::string::npos) << field << " in\n" << out;
  }
  // decode_raw indents nested fields, so a digit right after a line break belongs to the outer
  // message. Fields 3 and 5 were left unset and must be absent there.
  EXPECT_EQ(out.find("\n3"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n5"), std::string::npos) << out;
}

}  // namespace
