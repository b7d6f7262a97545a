// The node service as the framework knows it: filed at program load as "MorvekService" with
// the BN256 suite and its constructor, its messages registered, and built by a framework
// server's service manager. A full server's UDP manager holds port 17939 on all interfaces.
// ctest-resource-lock: vimo_ports
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "api/client.h"
#include "blockchain/ledger/name_rules.h"
#include "blockchain/model/genesis.h"
#include "blockchain/model/hash_rules.h"
#include "blockchain/model/records.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/hex.h"
#include "brova/network/encoding.h"
#include "brova/overlay/server.h"
#include "brova/overlay/server_test_util.h"
#include "brova/overlay/service_registry.h"
#include "pellan/program_setup.h"
#include "service/core/registries.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "service/core/storage.h"
#include "utils/short_form.h"

namespace {

using servicetest::Home;
using servicetest::LogLines;

// SetUpProgram fills process-wide registries, which the checks then read by service name and by
// message type.
TEST(ServiceRegistration, TheProgramFilesTheServiceAndItsMessages) {
  pellan::SetUpProgram();
  pellan::SetUpProgram();  // once per process however often it is called
  auto suite = brova::ServiceFactory().Suite("MorvekService");
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->Name(), "BN256");
  EXPECT_TRUE(brova::ServiceFactory().Constructor("MorvekService"));
  using brova::network::ErrorType;
  using brova::network::MessageType;
  // MessageType gives ErrorType for a type that was not registered, so each of these lines proves
  // one registration.
  EXPECT_NE(MessageType<service::storage>(), ErrorType);
  EXPECT_NE(MessageType<blockchain::Block>(), ErrorType);
  EXPECT_NE(MessageType<blockchain::ClockBlock>(), ErrorType);
  EXPECT_NE(MessageType<blockchain::Web3RequestMessage>(), ErrorType);
  EXPECT_NE(MessageType<blockchain::Web3ReplyMessage>(), ErrorType);
  // A registered record goes through the framework's envelope and back.
  blockchain::Web3RequestMessage m;
  m.Height = 7;
  m.Asker = "a";
  auto bytes = brova::network::Marshal(m);
  ASSERT_TRUE(bytes);
  auto back = brova::network::Unmarshal(*bytes, nullptr);
  ASSERT_TRUE(back) << back.error().Message();
  // As gives null if the envelope held another type, so this checks the recorded type as well as
  // the bytes.
  auto got = back->As<blockchain::Web3RequestMessage>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Height, 7u);

  const auto& r = service::programRegistries();
  // The whole set is compared, so a request added to or dropped from the local-only list must be
  // changed here too. The comparator is part of the set's type and has to match for this to
  // compile.
  EXPECT_EQ(r.localOnly, (std::set<std::string, std::less<>>{
                             "OwnRequest", "ReleaseRequest", "NameRequest", "CoinPayRequest",
                             "TransferStatusRequest", "CNTPRequest", "SocialRequest"}));
  EXPECT_EQ(r.callAllowed.size(), 23u);
  EXPECT_EQ(r.runID.size(), 32u);
  EXPECT_NE(r.runID, r.chalKey);
  EXPECT_TRUE(r.goClosed.IsSet());
  EXPECT_TRUE(
      std::regex_search("version 20250101 md5 0123456789abcdef0123456789abcdef", r.cnHead));
  // regex_match needs the whole string to fit, unlike the search above, which accepts a match
  // inside longer text. Lower-case hex passes and upper-case does not.
  EXPECT_TRUE(std::regex_match("ab12", r.wPieceID));
  EXPECT_FALSE(std::regex_match("AB12", r.wPieceID));
}

// The framework calls the constructor here, so the test passes its settings through process-wide
// state: the environment variable and the Full flag must be set before the server is made.
TEST(ServiceFramework, AServerBuildsTheServiceWithItsConstructor) {
  Home home;
  srvtest::TempDir db;
  ::setenv("PELLAN_SERVICE_PATH", db.path().c_str(), 1);
  service::Full.store(true);
  // Must exist before the server does, because the line about the local tip is logged while the
  // service is being built.
  LogLines log;
  auto identity = srvtest::NodeIdentity(srvtest::PortPair());
  // The server runs on Ed25519 and the service on BN256, so the identity carries a separate key
  // for the service. The node ID is the hex form of that key, not of the server's.
  auto server = brova::Server::NewServerTCPWithListenAddr(identity, brova::Ed25519Suite(), "");
  ASSERT_NE(server, nullptr);
  auto svc = std::dynamic_pointer_cast<service::Service>(server->Service("MorvekService"));
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(svc->IsFullServer());
  EXPECT_EQ(svc->NodeID(),
            brova::HexEncode(identity->ServicePublic("MorvekService")->MarshalBinary()));
  EXPECT_NE(svc->GetContext(), nullptr);
  const std::string tip =
      utils::Short(blockchain::BlockHash(blockchain::GetGenesisBlock()->Head()).String());
  EXPECT_EQ(log.With("Your local state of the blockchain is at Height_0, BlockHash_" + tip).size(),
            1u)
      << log.All();
  // Gives up the test's own reference first, so that it does not keep the service alive past the
  // server's closing. Close returns an error value, which is false on success.
  svc.reset();
  EXPECT_FALSE(server->Close());
  // The flag and the variable outlive the test, so both are put back for later tests in the same
  // process.
  service::Full.store(false);
  ::unsetenv("PELLAN_SERVICE_PATH");
}

TEST(ServiceFramework, TheServersClientAPIAnswersFromTheRequestTable) {
  Home home;
  srvtest::TempDir db;
  ::setenv("PELLAN_SERVICE_PATH", db.path().c_str(), 1);
  service::Full.store(true);
  auto identity = srvtest::NodeIdentity(srvtest::PortPair());
  auto server = brova::Server::NewServerTCPWithListenAddr(identity, brova::Ed25519Suite(), "");
  ASSERT_NE(server, nullptr);
  // The client connects over the network, so this server must be listening, which the test above
  // did not need. A false value means no error.
  ASSERT_FALSE(server->StartInBackground());
  // With a single member in the roster, this server is the only one the client can ask.
  auto roster = brova::NewRoster({identity});
  api::Client client;
  auto tip = client.GetLatestBlock(*roster);
  ASSERT_TRUE(tip) << tip.error().Message();
  EXPECT_EQ(blockchain::BlockHash(tip->Head()),
            blockchain::BlockHash(blockchain::GetGenesisBlock()->Head()));
  auto me = client.GetMyData(*roster, "whoami");
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->Data, brova::HexEncode(identity->ServicePublic("MorvekService")->MarshalBinary()));
  // A handler's failure reaches the client as the framework's refusal; the node goes on.
  auto above = client.GetBlockByIndex(*roster, 9);
  ASSERT_FALSE(above);
  // Only the end, from "no H_9 yet", tells what the handler objected to; the rest is wrapping
  // around it, with the websocket close status 1002. The full text is compared, so a change of
  // wording in any layer shows here.
  EXPECT_EQ(above.error().Message(),
            "sending: connection read: websocket: close 1002 (protocol error): unexpected "
            "error: processing error: no H_9 yet: the latest is H_0");
  // A local-only request from the loopback address reaches its handler.
  auto name = client.Name(*roster, api::NameRequest{.Op = "show", .Name = "alice", .To = ""});
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(name->Price, blockchain::NamePrice(2));
  // Asked on the same client after the refused block request, so it also shows that the refusal
  // did not stop the service.
  EXPECT_TRUE(client.GetMyData(*roster, "mydn"));
  EXPECT_FALSE(server->Close());
  service::Full.store(false);
  ::unsetenv("PELLAN_SERVICE_PATH");
}

}  // namespace
