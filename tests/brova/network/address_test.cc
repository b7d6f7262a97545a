// Addresses (validity, parts, host names, private ranges) and server identities (ID rule,
// equality, service keys, TOML form, envelope form).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brova/network/address.h"
#include "brova/network/network_test_util.h"
#include "brova/network/server_identity.h"
#include "testing/uuidgen.h"

namespace {

using namespace brova::network;
using nettest::Capture;
using nettest::Ed;

// One row of the table. Where valid is false, the other columns state the failure rule: the type
// reads "wrong", and host and port are empty even if some parts could have been read.
struct AddressCase {
  std::string text;
  bool valid;
  std::string type, host, port;
};

TEST(Address, ValidityAndParts) {
  const std::vector<AddressCase> cases = {
      {"tcp://127.0.0.1:7770", true, "tcp", "127.0.0.1", "7770"},
      {"tls://:7770", true, "tls", "", "7770"},
      {"local://node-1:1", true, "local", "node-1", "1"},
      {"tcp://[::1]:2000", true, "tcp", "::1", "2000"},
      {"tcp://node-1.example:0", true, "tcp", "node-1.example", "0"},
      {"tcp://host:65535", true, "tcp", "host", "65535"},
      {"tcp://host:+80", true, "tcp", "host", "+80"},  // the number parser takes a sign
      {"udp://203.0.113.5:80", false, "wrong", "", ""},
      {"tcp://203.0.113.5", false, "wrong", "", ""},
      {"tcp://203.0.113.5:65536", false, "wrong", "", ""},
      {"tcp://203.0.113.5:-1", false, "wrong", "", ""},
      {"tcp://203.0.113.5:", false, "wrong", "", ""},
      {"tcp://203.0.113.5:http", false, "wrong", "", ""},
      {"tcp://a://b:1", false, "wrong", "", ""},
      {"203.0.113.5:80", false, "wrong", "", ""},
      {"tcp://::1:2000", false, "wrong", "", ""},  // an IPv6 host needs brackets
      {"tcp://node.b.123:1", false, "wrong", "", ""},
      {"tcp://node..example:1", false, "wrong", "", ""},
      {"", false, "wrong", "", ""},
  };
  for (const AddressCase& c : cases) {
    const Address a(c.text);
    EXPECT_EQ(a.Valid(), c.valid) << c.text;
    EXPECT_EQ(a.ConnType(), c.type) << c.text;
    EXPECT_EQ(a.Host(), c.host) << c.text;
    EXPECT_EQ(a.Port(), c.port) << c.text;
    EXPECT_EQ(a.NetworkAddress(), c.valid ? c.text.substr(c.text.find("://") + 3) : "") << c.text;
    EXPECT_EQ(a.String(), c.text);
  }
}

TEST(Address, HostnameTest) {
  const std::string label63(63, 'a');
  // Four labels: 63 + 1 + 63 + 1 + 63 + 1 + n.
  auto name_of = [&](size_t total) {
    // The three labels and their dots take 192 characters, so a total of 253 adds 61 of 'b' and
    // 255 adds 63. The last label stays within 63, which leaves the total length to decide. A
    // total below 192 would wrap the unsigned subtraction.
    std::string n = label63 + "." + label63 + "." + label63 + ".";
    n += std::string(total - n.size(), 'b');
    return n;
  };
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"node-1", true},
      {"node_1", true},  // a single label passes whatever its characters
      {"node-1.example", true},
      {"Node-1.Example", true},  // compared in lower case
      {"node.b.123", false},
      {"node..example", false},
      {"-node.example", false},
      {"node.example.", true},
      {std::string(64, 'a'), false},
      {label63, true},
      {name_of(253), true},
      {name_of(254), false},
      {name_of(254) + ".", true},
      {name_of(255) + ".", false},
      {"", false},
  };
  // The length limit depends on the form: without a final dot 253 characters pass and 254 fail;
  // with it 255 pass and 256 fail.
  for (const auto& c : cases) EXPECT_EQ(ValidHostname(c.name), c.ok) << c.name;

  // False has two meanings here: the host is an IP literal, or the address is invalid, as in the
  // last of the four.
  EXPECT_TRUE(Address("tcp://node-1.example:1").IsHostname());
  EXPECT_FALSE(Address("tcp://127.0.0.1:1").IsHostname());
  EXPECT_FALSE(Address("tcp://[::1]:1").IsHostname());
  EXPECT_FALSE(Address("tcp://node.b.123:1").IsHostname());
}

TEST(Address, IPLiteralTest) {
  using namespace std::string_literals;
  const struct {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"::", true},
      {"2001:db8::1", true},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"1.2.3", false},
      {" 1.2.3.4", false},
      {"node.example", false},
      {"::\0"s, false},
      {"1.2.3.4\0evil.example"s, false},
      {"", false},
      {"0000:0000:0000:0000:0000:ffff:192.168.100.200", true},
      {std::string(63, '1'), false},
      {std::string(64, '1'), false},
      {"::" + std::string(70, ' '), false},
  };
  // The literal must fill the whole string: brackets, a zone, blanks or trailing bytes rule it
  // out. The longest accepted row has 45 characters, an IPv6 address with a dotted IPv4 tail.
  for (const auto& c : cases) EXPECT_EQ(IsIPLiteral(c.host), c.ok) << c.host;
}

TEST(Address, PrivateAndPublic) {
  const struct {
    std::string text;
    // False covers a private host and an invalid address alike, so !Public() must not be read as
    // "private". The 172 rows mark the edges of the private block: 172.16 and 172.31 are inside,
    // 172.15 and 172.32 outside.
    bool is_public;
  } cases[] = {
      {"tcp://127.0.0.1:7770", false},
      {"tcp://10.1.2.3:1", false},
      {"tcp://172.16.0.1:1", false},
      {"tcp://172.31.255.1:1", false},
      {"tcp://172.15.0.1:1", true},
      {"tcp://172.32.0.1:1", true},
      {"tcp://192.168.1.1:1", false},
      {"tcp://169.254.1.1:1", false},
      {"tcp://[::1]:2000", false},
      {"tcp://[fd12:3456::1]:2000", false},
      {"tcp://[fd::1]:2000", false},
      {"tcp://[fd123:4::1]:2000", true},  // fd and three characters before the colon
      {"tcp://203.0.113.5:80", true},
      {"tcp://[2001:db8::1]:80", true},
      {"tcp://203.0.113.5", false},  // invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Address(c.text).Public(), c.is_public) << c.text;
}

TEST(Address, Resolution) {
  // An IP host resolves to itself. NetworkAddressResolved() joins the result to the port, with the
  // brackets an IPv6 host needs, and gives an empty string for an invalid address.
  EXPECT_EQ(Address("tcp://203.0.113.5:80").Resolve(), "203.0.113.5");
  EXPECT_EQ(Address("tcp://[fd12::1]:80").NetworkAddressResolved(), "[fd12::1]:80");
  EXPECT_EQ(Address("tcp://203.0.113.5").NetworkAddressResolved(), "");
  // localhost comes from the hosts file: no traffic leaves the machine.
  const std::string local = Address("tcp://localhost:7770").Resolve();
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
  EXPECT_FALSE(Address("tcp://localhost:7770").Public());
  // An empty host resolves to nothing: a colon and the port, which is not private.
  EXPECT_EQ(Address("tls://:7770").NetworkAddressResolved(), ":7770");
  EXPECT_TRUE(Address("tls://:7770").Public());
}

TEST(Address, GlobalBindAndJoins) {
  EXPECT_EQ(GlobalBind("203.0.113.5:7770").value(), ":7770");
  EXPECT_EQ(GlobalBind("[::1]:7770").value(), ":7770");
  auto bad = GlobalBind("203.0.113.5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid address: address 203.0.113.5: missing port in address");
  EXPECT_EQ(NewAddress("tcp", "1.2.3.4:5"), Address("tcp://1.2.3.4:5"));
  // Brackets are added when the host contains colons and removed again by SplitHostPort, so the
  // two undo each other. Without them the port's colon could not be told from the host's, hence
  // the refusal of a:b:80.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(SplitHostPort("[::1]:80")->host, "::1");
  EXPECT_EQ(SplitHostPort("a:b:80").error().Message(), "address a:b:80: too many colons in address");
  EXPECT_EQ(SplitHostPort("[::1]80").error().Message(), "address [::1]80: missing port in address");
}

// ---- Identities -----------------------------------------------------------------------------

TEST(ServerIdentity, IDIsTheUuidOfTheKey) {
  auto si = nettest::MakeIdentity("tcp://127.0.0.1:7770");
  // The ID is a name-based UUID over this URL, which ends in the public key as hex: 64 digits for
  // 32 bytes. uuidgen computes it independently, so a change to the prefix or to the key's text
  // form shows up here.
  const std::string name = "https://zorvane.org/id/" + si->Public->String();
  ASSERT_EQ(si->Public->String().size(), 64u);
  const testutil::Tool uuidgen = testutil::FindUuidgen();
  VIMO_REQUIRE_TOOL(uuidgen);
  EXPECT_EQ(si->ID.String(), testutil::UuidgenURL(uuidgen, name));
  EXPECT_EQ(si->GetID(), si->ID);
  EXPECT_FALSE(si->ID.IsNil());

  ServerIdentity keyless;
  // A null Public is allowed: GetID() answers the nil UUID.
  EXPECT_TRUE(keyless.GetID().IsNil());
  EXPECT_EQ(keyless.GetID().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(ServerIdentity, EqualityAndServiceKeys) {
  auto a = nettest::MakeIdentity("tcp://127.0.0.1:1");
  // Equality looks at the public key alone: same_key has another address and still matches, while
  // other has the same address but a different key.
  ServerIdentity same_key = NewServerIdentity(a->Public, Address("tcp://127.0.0.9:2"));
  auto other = nettest::MakeIdentity("tcp://127.0.0.1:1");
  ServerIdentity keyless;
  EXPECT_TRUE(a->Equal(same_key));
  EXPECT_FALSE(a->Equal(*other));
  EXPECT_FALSE(a->Equal(keyless));
  // Without a key nothing is equal, not even the identity to itself, so Equal() cannot find a
  // keyless entry.
  EXPECT_FALSE(keyless.Equal(keyless));
  EXPECT_EQ(brova::ToString(*a), "tcp://127.0.0.1:1");

  auto svc_priv = Ed()->RandomScalar();
  auto svc_pub = Ed()->BasePoint()->Mul(*svc_priv);
  a->ServiceIdentities.push_back(NewServiceIdentity("svc", *Ed(), svc_pub, svc_priv));
  a->ServiceIdentities.push_back(NewServiceIdentity("pub-only", *Ed(), svc_pub, nullptr));
  EXPECT_EQ(a->ServiceIdentities[0].Suite, "Ed25519");
  EXPECT_TRUE(a->ServicePublic("svc")->Equal(*svc_pub));
  EXPECT_TRUE(a->ServicePrivate("svc")->Equal(*svc_priv));
  // For an unknown service the node's own key is returned instead of null. A caller that must know
  // whether the service has a key of its own has to ask HasServicePublic() or HasServiceKeyPair().
  EXPECT_TRUE(a->ServicePublic("absent")->Equal(*a->Public));
  EXPECT_TRUE(a->ServicePrivate("absent")->Equal(*a->GetPrivate()));
  EXPECT_TRUE(a->HasServiceKeyPair("svc"));
  EXPECT_FALSE(a->HasServiceKeyPair("pub-only"));
  EXPECT_TRUE(a->HasServicePublic("pub-only"));
  EXPECT_FALSE(a->HasServicePublic("absent"));
}

TEST(ServerIdentity, TomlForm) {
  auto a = nettest::MakeIdentity("tcp://127.0.0.1:7770");
  ServerIdentityToml t = a->Toml(*Ed());
  EXPECT_EQ(t.Public, a->Public->String());  // lower-case hex of the encoding
  EXPECT_EQ(t.Address, a->Address);
  // Key and address are what the TOML form restores. Equal() holds because it compares keys,
  // although ID stays nil.
  ServerIdentity back = t.ServerIdentity(*Ed());
  EXPECT_TRUE(back.Equal(*a));
  EXPECT_EQ(back.Address, a->Address);
  EXPECT_TRUE(back.ID.IsNil());  // the other fields stay empty

  Capture log;
  // Three ways to fail: characters that are not hex, an odd number of digits, and 32 well-formed
  // bytes that are not accepted as a point. In each case Public is null, the address is kept and
  // one line is logged.
  for (std::string bad : {std::string("zz"), std::string("abc"), std::string(64, 'f')}) {
    log->Clear();
    ServerIdentityToml broken{bad, Address("tcp://127.0.0.1:1")};
    ServerIdentity none = broken.ServerIdentity(*Ed());
    EXPECT_EQ(none.Public, nullptr) << bad;
    EXPECT_EQ(none.Address, broken.Address);
    EXPECT_EQ(log->Count("Error while reading public key:"), 1) << bad;
  }
  log->Clear();
  // A missing key gives an empty text and a log line; the caller gets no error value to check.
  EXPECT_EQ(ServerIdentity().Toml(*Ed()).Public, "");
  EXPECT_EQ(log->Count("Error while writing public key:"), 1);
}

TEST(ServerIdentity, EnvelopeNeverCarriesThePrivateKey) {
  const MessageTypeID& type = ServerIdentityType();
  EXPECT_EQ(type.String().rfind("PTID(network.ServerIdentity:", 0), 0u) << type.String();
  EXPECT_EQ(MessageType<ServerIdentity>(), type);

  auto a = nettest::MakeIdentity("tcp://127.0.0.1:7770");
  a->Description = "node a";
  a->URL = "https://127.0.0.1:7771";
  auto priv = a->GetPrivate();
  // The service gets the node's own scalar, so the single search below covers both places that
  // hold a private key.
  a->ServiceIdentities.push_back(NewServiceIdentity("svc", *Ed(), a->Public, priv));
  auto envelope = Marshal(*a);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Message();
  // Neither key's scalar appears anywhere in the bytes.
  const brova::Bytes secret = priv->MarshalBinary();
  EXPECT_EQ(std::search(envelope->begin(), envelope->end(), secret.begin(), secret.end()),
            envelope->end());

  auto back = Unmarshal(*envelope, Ed().get());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto got = back->As<ServerIdentity>();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Equal(*a));
  EXPECT_EQ(got->ID, a->ID);
  EXPECT_EQ(got->Address, a->Address);
  EXPECT_EQ(got->Description, "node a");
  EXPECT_EQ(got->URL, a->URL);
  EXPECT_EQ(got->GetPrivate(), nullptr);
  ASSERT_EQ(got->ServiceIdentities.size(), 1u);
  EXPECT_EQ(got->ServiceIdentities[0].Name, "svc");
  EXPECT_EQ(got->ServiceIdentities[0].GetPrivate(), nullptr);
}

}  // namespace
