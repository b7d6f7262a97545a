/*
 * Checks what a service can reach through its brova::Context, on a node built afresh for each
 * test. The fixture makes an identity, builds a TCP server on it and takes the context of that
 * server's MorvekService; the tests then compare the context's answers with the server and
 * identity behind it. The fixture's own node is not started. Where a message has to arrive, a
 * second node is built and started in the background, and the first one sends to it.
 */
#include "brova/overlay/context.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <stdexcept>

#include "brova/base/ed25519.h"
#include "server_test_util.h"

namespace {

using brova::Bytes;
using brova::Context;
using brova::Error;
using brova::Server;

struct Note {
  std::string Text;
  BROVA_RECORD(Note, "root.ContextNote", BROVA_FIELD(Text));
};

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration and the service path come before the node is built, because its MorvekService
    // is looked up right afterwards.
    srvtest::RegisterNodeServices();
    ::setenv("PELLAN_SERVICE_PATH", folder_.path().c_str(), 1);
    server_ = NewNode(&identity_);
    context_ = ContextOf(*server_, "MorvekService");
    ASSERT_NE(context_, nullptr);
  }

  static std::unique_ptr<Server> NewNode(std::shared_ptr<brova::network::ServerIdentity>* id) {
    *id = srvtest::NodeIdentity(srvtest::PortPair());
    return Server::NewServerTCPWithListenAddr(*id, brova::Ed25519Suite(), "");
  }
  // Null both for a name the server does not know and for a service that is not a
  // ServiceProcessor, since casting a null pointer gives null again. Callers assert on the result
  // before using it.
  static std::shared_ptr<Context> ContextOf(const Server& server, const std::string& name) {
    auto service = std::dynamic_pointer_cast<brova::ServiceProcessor>(server.Service(name));
    return service != nullptr ? service->GetContext() : nullptr;
  }

  // Declared first and so destroyed last: the folder object outlives the server and the context.
  srvtest::TempDir folder_;
  std::shared_ptr<brova::network::ServerIdentity> identity_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Context> context_;
};

TEST_F(ContextTest, TheServiceKnowsItsServerAndItself) {
  // Compared by pointer: the context hands out the very identity the server was built on, not an
  // equal copy.
  EXPECT_EQ(context_->ServerIdentity().get(), identity_.get());
  EXPECT_EQ(context_->String(), identity_->Address);
  EXPECT_EQ(context_->Suite(), server_->Suite());
  EXPECT_EQ(context_->ServiceID(), brova::ServiceIDOf("MorvekService"));
  EXPECT_FALSE(context_->IsFullServer());
  EXPECT_EQ(context_->GetServer(), server_.get());
  const std::string name(context_->BucketName().begin(), context_->BucketName().end());
  const std::string version(context_->BucketVersionName().begin(),
                            context_->BucketVersionName().end());
  EXPECT_EQ(name, "MorvekService");
  // The version bucket's name is the service name with "version" joined on, without a separator.
  EXPECT_EQ(version, "MorvekServiceversion");
}

TEST_F(ContextTest, OtherServicesOfTheSameServer) {
  EXPECT_EQ(context_->Service("ZetaService"), server_->Service("ZetaService"));
  EXPECT_NE(context_->Service("ZetaService"), nullptr);
  EXPECT_EQ(context_->Service("NotRegistered"), nullptr);
}

TEST_F(ContextTest, PeerSetIDsHashTheServiceIDAndTheData) {
  const brova::ServiceID id = brova::ServiceIDOf("MorvekService");
  uint8_t want[SHA256_DIGEST_LENGTH];
  // With no data, the peer set ID is the plain SHA-256 of the service ID. The later checks show
  // that the same data gives different IDs under two services and the same ID on repeated calls of
  // one.
  SHA256(id.data(), id.size(), want);
  const auto empty = context_->NewPeerSetID({});
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), want));
  const Bytes data = {1, 2, 3};
  auto other = ContextOf(*server_, "ZetaService");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(context_->NewPeerSetID(data), other->NewPeerSetID(data));
  EXPECT_NE(context_->NewPeerSetID(data), empty);
  EXPECT_EQ(context_->NewPeerSetID(data), context_->NewPeerSetID(data));
}

TEST_F(ContextTest, ValidPeersGoToTheRouter) {
  const auto set = context_->NewPeerSetID(Bytes{7});
  EXPECT_TRUE(context_->GetValidPeers(set).empty());
  auto peer = srvtest::NodeIdentity(srvtest::PortPair(), "");
  // A span of one over the object the shared pointer holds; what comes back is the list of peer
  // IDs, not the identities.
  context_->SetValidPeers(set, std::span(peer.get(), 1));
  EXPECT_EQ(context_->GetValidPeers(set), std::vector<brova::network::ServerIdentityID>{peer->GetID()});
}

TEST_F(ContextTest, StatusReportersAreReplacedByName) {
  struct Fixed : brova::StatusReporter {
    explicit Fixed(std::string v) : value(std::move(v)) {}
    brova::Status GetStatus() const override { return {{{"v", value}}}; }
    std::string value;
  };
  Fixed first("1"), second("2");
  context_->RegisterStatusReporter("Mine", &first);
  context_->RegisterStatusReporter("Mine", &second);
  auto all = context_->ReportStatus();
  ASSERT_TRUE(all.contains("Mine"));
  EXPECT_EQ(all.at("Mine").Field.at("v"), "2");
  EXPECT_TRUE(all.contains("Generic"));
  // Reporters are registered by address, and both are locals that end before the fixture's context
  // does. Putting null under the name replaces the pointer to `second` while it is still alive.
  context_->RegisterStatusReporter("Mine", nullptr);
}

// A message sent through one node's context reaches the processor another node's service
// registered through its own.
TEST_F(ContextTest, RawMessagesReachRegisteredProcessors) {
  static const auto type = brova::network::RegisterMessage<Note>();
  std::shared_ptr<brova::network::ServerIdentity> other_id;
  auto other = NewNode(&other_id);
  auto receiver = ContextOf(*other, "MorvekService");
  ASSERT_NE(receiver, nullptr);
  std::atomic<int> got{0};
  std::mutex mu;
  std::string text;
  receiver->RegisterProcessorFunc(type, [&](const brova::network::Envelope& env) {
    auto note = env.Msg.As<Note>();
    std::lock_guard hold(mu);
    // The text is stored before the count goes up, so a count of 1 means it can be read. A message
    // that is not a Note still counts: the test then fails on the empty text instead of waiting in
    // vain.
    if (note != nullptr) text = note->Text;
    ++got;
    return Error();
  });
  ASSERT_FALSE(other->StartInBackground());
  auto note = std::make_shared<Note>(Note{"across"});
  ASSERT_FALSE(context_->SendRaw(*other_id, brova::network::Message::Of(type, note)));
  ASSERT_TRUE(nettest::WaitUntil([&] { return got.load() == 1; }));
  {
    std::lock_guard hold(mu);
    EXPECT_EQ(text, "across");
  }
  // The send left one connection behind, found under the receiver's identity.
  EXPECT_TRUE(context_->GetConn(*other_id));
  EXPECT_EQ(context_->GetConnMap().size(), 1u);
  (void)other->Close();  // only its absence from the roster matters here
}

TEST_F(ContextTest, SendingToAPeerThatIsNotThereFails) {
  static const auto type = brova::network::RegisterMessage<Note>();
  // An identity for which no server is started. Only the error's prefix is compared, as the rest
  // comes from the failed connection.
  auto nobody = srvtest::NodeIdentity(srvtest::PortPair(), "");
  auto note = std::make_shared<Note>(Note{"lost"});
  Error err = context_->SendRaw(*nobody, brova::network::Message::Of(type, note));
  EXPECT_TRUE(err.Message().starts_with("sending message: ")) << err.Message();
}

TEST_F(ContextTest, ProtocolRegistrationGoesToTheServer) {
  auto id = context_->ProtocolRegister("ctx-proto", [](std::shared_ptr<brova::TreeNodeInstance>) {
    return brova::Result<std::shared_ptr<brova::ProtocolInstance>>(nullptr);
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, brova::ProtocolIDOf("ctx-proto"));
  // The name alone decides: it is taken, so the null constructor plays no part. The context's and
  // server's prefixes stand before the storage's own message.
  auto again = context_->ProtocolRegister("ctx-proto", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "protocol registration: registering protocol: Protocol -ctx-proto- already exists - "
            "not overwriting");
}

// No service database is opened in this system: every storage operation says so.
TEST_F(ContextTest, StorageWithoutADatabaseFailsVisibly) {
  // Registers Note, so that saving one gets past the encoding step and reaches the storage error.
  static const auto type = brova::network::RegisterMessage<Note>();
  (void)type;
  const Bytes key = {'k'};
  const std::string want = "tx error: no service database is open";
  // A value is encoded first: one of a type nobody registered goes no further.
  EXPECT_TRUE(context_->Save(key, srvtest::NopeRequest{1}).Message().starts_with("marshaling: "));
  EXPECT_EQ(context_->Save(key, Note{"x"}).Message(), want);
  ASSERT_FALSE(context_->Load(key));
  EXPECT_EQ(context_->Load(key).error().Message(), want);
  EXPECT_FALSE(context_->LoadRaw(key));
  EXPECT_FALSE(context_->LoadVersion());
  EXPECT_EQ(context_->SaveVersion(3).Message(), want);
  // This call has no error result to return, so it throws where the others report.
  EXPECT_THROW(context_->GetAdditionalBucket("extra"), std::runtime_error);
}

}  // namespace
