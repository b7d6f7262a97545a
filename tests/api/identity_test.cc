/*
 * Checks how a DID becomes an Ed25519 point and how that point and the service keys reach server
 * identities, key texts and group files. The hash stream and the points are compared with Python
 * reference scripts, the written texts with literal layouts and with Python's TOML reader.
 * PythonTool, Python and TomlLib form the chain to the outside program. Conf makes configurations
 * with generated keys, Fixed one with constant keys for literal comparison. The Identity fixture
 * registers the node service before its tests run.
 */
#include "api/identity.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/blake2xb.h"
#include "brova/app/hex_keys.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/hex.h"
#include "testing/morvek_service.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

namespace app = brova::app;

const std::string kScripts = std::string(VIMO_SOURCE_DIR) + "/tests/api/";

// Debian's python3, with tomllib and hashlib's BLAKE2b.
const testutil::Tool& PythonTool() {
  // Looked up at the first call and kept, so later tests do not search again.
  static const testutil::Tool python = testutil::FindPython({"tomllib", "hashlib"});
  return python;
}

// What a python run printed, without the last newline; a failed run is a test failure.
std::string Python(const std::string& args) {
  return testutil::TrimNewlines(PythonTool().Output(args));
}

// What Python's own TOML reader makes of a text, as sorted JSON.
std::string TomlLib(const std::string& text) {
  testutil::TempDir dir("vimo-identity");
  const std::string path = dir.path() + "/t.toml";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before Python opens it.
  std::ofstream(path) << text;
  return Python("-c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\")), "
                "sort_keys=True))' " + path);
}

// Repeatable bytes: 11, 48, 85 and so on. As 37 is odd, the pattern starts over only after 256
// bytes.
std::string Seed(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 37 + 11) & 0xff);
  return s;
}

brova::ByteView Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Blake2Xb, StreamsEqualPythonsBlake2b) {
  VIMO_REQUIRE_TOOL(PythonTool());
  // BLAKE2b takes blocks of 128 bytes: the first two seeds fit in one, 276 bytes need three.
  for (size_t seed_len : {10, 64, 276}) {
    const std::string seed = Seed(seed_len);
    // A BLAKE2b digest has at most 64 bytes, so these lengths are half a digest, exactly one, one
    // byte more, and three with 8 bytes left over.
    for (size_t out_len : {32, 64, 65, 200}) {
      api::Blake2Xb xof(Bytes(seed));
      std::vector<uint8_t> out(out_len);
      xof.Read(out);
      EXPECT_EQ(brova::HexEncode(out),
                Python(kScripts + "blake2xb_ref.py " + brova::HexEncode(Bytes(seed)) + " " +
                       std::to_string(out_len)))
          << "seed " << seed_len << " output " << out_len;
    }
  }
}

TEST(Blake2Xb, PiecesReadTheOneStream) {
  VIMO_REQUIRE_TOOL(PythonTool());
  const std::string seed = Seed(276);
  api::Blake2Xb whole(Bytes(seed)), pieces(Bytes(seed));
  std::vector<uint8_t> all(200), parts(200);
  whole.Read(all);
  // Reads of 1, 8, 15, 22, 29, 36 and 43 bytes reach 154, and the last one is cut from 50 to the
  // 46 left. The uneven steps start and end inside digests, so the position in the stream has to
  // carry over from read to read.
  for (size_t at = 0, step = 1; at < parts.size(); at += step, step += 7) {
    pieces.Read(std::span(parts).subspan(at, std::min(step, parts.size() - at)));
  }
  EXPECT_EQ(all, parts);
}

// 256 hexadecimal characters, the length of a real DID.
std::string Did(int i) {
  // SHA-512 gives 128 hexadecimal digits, and the same digits reversed make up the other 128.
  const std::string h = Python("-c 'import hashlib; h = hashlib.sha512(b\"did-" + std::to_string(i) +
                               "\").hexdigest(); print(h + h[::-1])'");
  EXPECT_EQ(h.size(), 256u);
  return h;
}

TEST(IdentityPoint, EqualsThePythonReference) {
  VIMO_REQUIRE_TOOL(PythonTool());
  // The points would also match if no DID needed a second candidate, and the retry would then go
  // untested; the flag makes sure that at least one of the five does.
  bool retried = false;
  for (int i = 0; i < 5; ++i) {
    const std::string did = Did(i);
    std::istringstream ref(Python(kScripts + "identity_ref.py " + did));
    std::string point;
    int tries = 0;
    ref >> point >> tries;
    retried = retried || tries > 1;
    EXPECT_EQ(api::IdentityPoint(did)->String(), point) << did;
  }
  EXPECT_TRUE(retried) << "one DID must need a second candidate";
}

TEST(IdentityPoint, OnePointPerDidWhateverTheCase) {
  std::string did = Did(2), upper = did;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto p = api::IdentityPoint(did);
  EXPECT_TRUE(p->Equal(*api::IdentityPoint(upper)));
  EXPECT_TRUE(p->Equal(*api::IdentityPoint(did)));
  EXPECT_FALSE(p->Equal(*api::IdentityPoint(Did(3))));
  // The framework's own decoder takes it: a point of the prime-order subgroup.
  auto back = brova::Ed25519Suite()->NewPoint();
  // UnmarshalBinary returns an error, so false is success.
  EXPECT_FALSE(back->UnmarshalBinary(p->MarshalBinary()));
  EXPECT_FALSE(p->IsNull());
}

class Identity : public testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::RegisterMorvekService(); }

  static app::KestrumConfig Conf() {
    app::KestrumConfig c;
    c.Suite = "Ed25519";
    c.Address = brova::network::Address("tcp://127.0.0.1:40123");
    c.Description = "my node";
    c.Services = app::GenerateServiceKeyPairs();
    return c;
  }
};

TEST_F(Identity, ServerIdentityOfUsesTheDidsPoint) {
  app::KestrumConfig c = Conf();
  c.URL = "https://node.example";
  c.Services["Extra"] = app::ServiceConfig{"Ed25519", app::ToHex(*brova::Ed25519Point::Base()), ""};
  brova::Result<brova::network::ServerIdentity> si = api::ServerIdentityOf(c);
  ASSERT_TRUE(si) << si.error().Message();
  // The server's public key is worked out from the DID, not read from c.Public. The identity
  // carries no private key of its own, hence the null pointer below; the keys of its services are
  // there.
  EXPECT_TRUE(si->Public->Equal(*api::IdentityPoint(api::DIDOf(c.Services))));
  EXPECT_EQ(si->Address, c.Address);
  EXPECT_EQ(si->Description, "my node");
  EXPECT_EQ(si->URL, "https://node.example");
  EXPECT_EQ(si->GetPrivate(), nullptr);
  EXPECT_EQ(si->ID, si->GetID());
  ASSERT_EQ(si->ServiceIdentities.size(), 2u);
  for (const auto& s : si->ServiceIdentities) {
    if (s.Name == "Extra") {
      EXPECT_TRUE(s.GetPrivate()->IsZero());  // no Private: a zero scalar
    } else {
      EXPECT_EQ(s.Suite, "BN256");
      EXPECT_EQ(app::ToHex(*s.GetPrivate()), c.Services["MorvekService"].Private);
    }
  }
}

TEST_F(Identity, ServerIdentityOfFailures) {
  struct Case {
    const char* name;
    // Applied to a new Conf for each case, so one edit does not leak into the next. A plain
    // function pointer is enough, as the lambdas capture nothing.
    void (*edit)(app::KestrumConfig&);
    std::string want;  // a prefix
  } cases[] = {
      {"no node service", [](app::KestrumConfig& c) { c.Services.erase("MorvekService"); },
       "no MorvekService key"},
      {"empty DID", [](app::KestrumConfig& c) { c.Services["MorvekService"].Public.clear(); },
       "no MorvekService key"},
      {"private not hex", [](app::KestrumConfig& c) { c.Services["MorvekService"].Private = "xyz"; },
       "encoding/hex: invalid byte"},
      {"unknown suite", [](app::KestrumConfig& c) { c.Services["MorvekService"].Suite = "Ed448"; },
       "key group lookup: "},
  };
  for (const Case& k : cases) {
    app::KestrumConfig c = Conf();
    k.edit(c);
    brova::Result<brova::network::ServerIdentity> si = api::ServerIdentityOf(c);
    ASSERT_FALSE(si) << k.name;
    EXPECT_TRUE(si.error().Message().starts_with(k.want)) << k.name << ": " << si.error().Message();
  }
}

TEST_F(Identity, NewServerCreatesNothingForAnUnknownSuite) {
  app::KestrumConfig c = Conf();
  // The server's own suite this time, where the table above spoils the service's.
  c.Suite = "Ed448";
  auto server = api::NewServer(c);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().Message().starts_with("key group lookup: ")) << server.error().Message();
}

// Constant texts, too short to be real keys; the writers copy them as they stand, which lets the
// layout tests spell out the whole result.
app::KestrumConfig Fixed() {
  app::KestrumConfig c;
  c.Suite = "Ed25519";
  c.Public = "a1a1";  // the framework's own pair: never written
  c.Private = "b2b2";
  c.Address = brova::network::Address("tcp://0.0.0.0:40123");
  c.Services["MorvekService"] = app::ServiceConfig{"BN256", "abcd", "0123"};
  c.Services["Alpha"] = app::ServiceConfig{"Ed25519", "ef01", "2345"};
  return c;
}

TEST(KeyTexts, KeyTextLayout) {
  VIMO_REQUIRE_TOOL(PythonTool());
  app::KestrumConfig c = Fixed();
  // An empty Description is written, while ListenAddress and URL are left out when empty. Services
  // come in name order, so Alpha stands first although it was added last.
  const std::string want =
      "Suite = \"Ed25519\"\n"
      "Address = \"tcp://0.0.0.0:40123\"\n"
      "Description = \"\"\n"
      "\n"
      "[Services]\n"
      "  [Services.Alpha]\n"
      "    Suite = \"Ed25519\"\n"
      "    Public = \"ef01\"\n"
      "    Private = \"2345\"\n"
      "  [Services.MorvekService]\n"
      "    Suite = \"BN256\"\n"
      "    Public = \"abcd\"\n"
      "    Private = \"0123\"\n";
  EXPECT_EQ(api::KeyText(c).value(), want);
  EXPECT_EQ(TomlLib(want),
            "{\"Address\": \"tcp://0.0.0.0:40123\", \"Description\": \"\", \"Services\": {\"Alpha\": "
            "{\"Private\": \"2345\", \"Public\": \"ef01\", \"Suite\": \"Ed25519\"}, \"MorvekService\": "
            "{\"Private\": \"0123\", \"Public\": \"abcd\", \"Suite\": \"BN256\"}}, \"Suite\": \"Ed25519\"}");

  c.ListenAddress = "127.0.0.1:40123";
  c.URL = "https://n.example/";
  c.Description = "tab\there \"q\" back\\slash";
  c.Services.erase("Alpha");
  // A space is not allowed in a bare TOML key, so the header has to quote this name. Its empty
  // Private is still written.
  c.Services["my service"] = app::ServiceConfig{"Ed25519", "01", ""};
  const std::string full = api::KeyText(c).value();
  EXPECT_EQ(full,
            "Suite = \"Ed25519\"\n"
            "Address = \"tcp://0.0.0.0:40123\"\n"
            "ListenAddress = \"127.0.0.1:40123\"\n"
            "Description = \"tab\\there \\\"q\\\" back\\\\slash\"\n"
            "URL = \"https://n.example/\"\n"
            "\n"
            "[Services]\n"
            "  [Services.MorvekService]\n"
            "    Suite = \"BN256\"\n"
            "    Public = \"abcd\"\n"
            "    Private = \"0123\"\n"
            "  [Services.\"my service\"]\n"
            "    Suite = \"Ed25519\"\n"
            "    Public = \"01\"\n"
            "    Private = \"\"\n");
  EXPECT_NE(TomlLib(full).find("\"Description\": \"tab\\there \\\"q\\\" back\\\\slash\""), std::string::npos);
  // Only the services' keys: the configuration's own pair never reaches the text.
  EXPECT_EQ(full.find("a1a1"), std::string::npos);
  EXPECT_EQ(full.find("b2b2"), std::string::npos);
}

TEST(KeyTexts, PublicTextLayout) {
  VIMO_REQUIRE_TOOL(PythonTool());
  // Differs from KeyText in more than the missing Private: the server is an entry of an array,
  // Suite follows Address, and a service's Public comes before its Suite.
  const std::string want =
      "[[servers]]\n"
      "  Address = \"tcp://0.0.0.0:40123\"\n"
      "  Suite = \"Ed25519\"\n"
      "  Description = \"\"\n"
      "  [servers.Services]\n"
      "    [servers.Services.Alpha]\n"
      "      Public = \"ef01\"\n"
      "      Suite = \"Ed25519\"\n"
      "    [servers.Services.MorvekService]\n"
      "      Public = \"abcd\"\n"
      "      Suite = \"BN256\"\n";
  const std::string got = api::PublicText(Fixed()).value();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find("Private"), std::string::npos);
  EXPECT_EQ(TomlLib(got),
            "{\"servers\": [{\"Address\": \"tcp://0.0.0.0:40123\", \"Description\": \"\", \"Services\": "
            "{\"Alpha\": {\"Public\": \"ef01\", \"Suite\": \"Ed25519\"}, \"MorvekService\": {\"Public\": "
            "\"abcd\", \"Suite\": \"BN256\"}}, \"Suite\": \"Ed25519\"}]}");
}

TEST(KeyTexts, TextsThatAreNotUtf8DoNotWrite) {
  app::KestrumConfig c = Fixed();
  // The byte FF occurs nowhere in valid UTF-8, so both writers have to return an error rather than
  // a text that TOML readers reject.
  c.Description = "\xff";
  EXPECT_FALSE(api::KeyText(c));
  EXPECT_FALSE(api::PublicText(c));
}

TEST_F(Identity, ReadGroupGivesTheIdentityPoints) {
  app::KestrumConfig a = Conf(), b = Conf();
  b.Address = brova::network::Address("tcp://127.0.0.2:40200");
  // Two texts joined make one valid group, because each opens its own entry of the servers array.
  std::string text = api::PublicText(a).value() + api::PublicText(b).value();
  // Whatever the entries say of themselves is replaced.
  const std::string bogus = app::ToHex(*brova::Ed25519Point::Base());
  // Inserts without replacing (length 0), before the first indented Suite, which is the first
  // server's own and not a service's. The entry now claims the base point as its key, and the
  // check below expects the DID's point all the same.
  text.replace(text.find("  Suite"), 0, "  Public = \"" + bogus + "\"\n");
  brova::Result<app::Group> g = api::ReadGroup(text);
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(g->Roster);
  ASSERT_EQ(g->Roster->List.size(), 2u);
  EXPECT_TRUE(g->Roster->List[0]->Public->Equal(*api::IdentityPoint(api::DIDOf(a.Services))));
  EXPECT_TRUE(g->Roster->List[1]->Public->Equal(*api::IdentityPoint(api::DIDOf(b.Services))));
  EXPECT_EQ(g->Roster->List[1]->Address, b.Address);
  ASSERT_EQ(g->Roster->List[0]->ServiceIdentities.size(), 1u);
  EXPECT_EQ(app::ToHex(*g->Roster->List[0]->ServiceIdentities[0].Public), api::DIDOf(a.Services));

  testutil::TempDir dir("vimo-group");
  const std::string path = dir.path() + "/public.toml";
  std::ofstream(path) << text;
  brova::Result<app::Group> from_file = api::ReadGroupFile(path);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->Roster->ID, g->Roster->ID);
  EXPECT_TRUE(api::ReadGroupFile(dir.path() + "/missing.toml").error().Message().starts_with("open "));
}

TEST_F(Identity, ReadGroupRefusals) {
  const std::string entry = api::PublicText(Conf()).value();
  std::string no_did = entry;
  no_did.replace(no_did.find("MorvekService"), 13, "OtherService");
  std::string blank_did = entry;
  // Adding 10 skips past the opening quote of Public, and erasing up to the closing one leaves an
  // empty string in valid TOML.
  const size_t at = blank_did.find("Public = \"") + 10;
  blank_did.erase(at, blank_did.find('"', at) - at);
  std::string pairing_entry = entry;
  // 17 is the length of the text searched for. The match is the server's own suite, as the node
  // service uses BN256.
  pairing_entry.replace(pairing_entry.find("Suite = \"Ed25519\""), 17, "Suite = \"BN256\"");
  std::string unknown_suite = entry;
  unknown_suite.replace(unknown_suite.find("Suite = \"Ed25519\""), 17, "Suite = \"Ed448\"");
  struct Case {
    // A complete second server does not make up for a broken first one: blank_did followed by a
    // good entry is still refused.
    std::string text, want;
  } cases[] = {
      {no_did, "a server with no MorvekService key"},
      {blank_did + entry, "a server with no MorvekService key"},
      // The identity point is no key of the pairing suite.
      {pairing_entry, "server identity encoding: "},
      {unknown_suite, "server identity encoding: key group lookup: "},
      {"[[servers]\n", "line 1"},
      {"servers = 5\n", "line 1, column 11: servers: expected an array"},
  };
  for (const Case& k : cases) {
    brova::Result<app::Group> g = api::ReadGroup(k.text);
    ASSERT_FALSE(g) << k.text;
    EXPECT_TRUE(g.error().Message().starts_with(k.want)) << g.error().Message();
  }
}

TEST(ReadGroup, NoServersIsAGroupWithoutRoster) {
  // An empty list and an empty text are no errors: the group is there, its Roster is null, and a
  // caller has to test for that.
  for (const char* text : {"servers = []\n", ""}) {
    brova::Result<app::Group> g = api::ReadGroup(std::string_view(text));
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Roster, nullptr);
  }
}

}  // namespace
