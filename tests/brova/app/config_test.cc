#include "brova/app/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brova/app/certificate_url.h"
#include "brova/app/group.h"
#include "brova/app/hex_keys.h"
#include "brova/app/toml_codec.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/base/record.h"
#include "brova/base/uuid.h"
#include "brova/log/log.h"
#include "brova/overlay/roster.h"
#include "brova/overlay/service_registry.h"
#include "testing/log_capture.h"
#include "testing/outside_tool.h"
#include "testing/run_command.h"

namespace {

namespace app = brova::app;
namespace log = brova::log;

constexpr const char* kService = "MorvekService";

// The node's one service, registered once for the whole test program as at start-up, plus a
// service without a key group.
class Services : public testing::Environment {
 public:
  void SetUp() override {
    auto none = [](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
      return nullptr;
    };
    ASSERT_TRUE(brova::RegisterNewServiceWithSuite(kService, brova::Bn256(), none).has_value());
    ASSERT_TRUE(brova::RegisterNewServiceWithSuite("Keyless", nullptr, none).has_value());
  }
};
const auto* const kServices = testing::AddGlobalTestEnvironment(new Services);  // owned by gtest

using testutil::Capture;

// Python's own TOML reader, the outside check of our files.
const testutil::Tool& Python() {
  static const testutil::Tool python = testutil::FindPython({"tomllib"});
  return python;
}

// What the script prints for the file, without the trailing newline; a failed run is a test
// failure.
std::string PythonOn(const std::string& script, const std::string& path) {
  return testutil::TrimNewlines(Python().Output("-c " + testutil::ShellQuote(script) + " " + path));
}

// What Python's TOML reader makes of a file, as JSON.
std::string PythonToml(const std::string& path) {
  return PythonOn("import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                  path);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// A fresh folder per test.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "/cfgtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

struct EdPair {
  std::string private_hex, public_hex;
  std::shared_ptr<brova::Point> public_key;
};

EdPair NewEdPair() {
  auto suite = brova::Ed25519Suite();
  auto x = suite->RandomScalar();
  auto p = suite->BasePoint()->Mul(*x);
  return {app::ToHex(*x), app::ToHex(*p), p};
}

struct BnPair {
  std::string private_hex, public_hex;
};

BnPair NewBnPair() {
  auto pair = brova::Bn256()->NewKeyPair();
  return {app::ToHex(*pair.Private), app::ToHex(*pair.Public)};
}

app::KestrumConfig SampleConfig() {
  EdPair node = NewEdPair();
  BnPair svc = NewBnPair();
  app::KestrumConfig c;
  c.Suite = "Ed25519";
  c.Public = node.public_hex;
  c.Private = node.private_hex;
  c.Services[kService] = app::ServiceConfig{"BN256", svc.public_hex, svc.private_hex};
  c.Address = brova::network::Address("tls://127.0.0.1:7770");
  c.Description = "node \"one\"";
  return c;
}

// ---- The node configuration file.

TEST_F(ConfigTest, SaveWritesTheCommentedOwnerOnlyFile) {
  VIMO_REQUIRE_TOOL(Python());
  app::KestrumConfig c = SampleConfig();
  const std::string file = Path("private.toml");
  WriteAll(file, "old readable content", 0644);
  ASSERT_FALSE(c.Save(file));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"private.toml"});  // no temporary left

  const app::ServiceConfig& s = c.Services[kService];
  const std::string want =
      "# This file contains your private key.\n"
      "# Do not give it away lightly!\n"
      "Suite = \"Ed25519\"\n"
      "Public = \"" + c.Public + "\"\n"
      "Private = \"" + c.Private + "\"\n"
      "Address = \"tls://127.0.0.1:7770\"\n"
      "ListenAddress = \"\"\n"
      "Description = \"node \\\"one\\\"\"\n"
      "URL = \"\"\n"
      "WebSocketTLSCertificate = \"\"\n"
      "WebSocketTLSCertificateKey = \"\"\n"
      "\n"
      "[Services]\n"
      "  [Services.MorvekService]\n"
      "    Suite = \"BN256\"\n"
      "    Public = \"" + s.Public + "\"\n"
      "    Private = \"" + s.Private + "\"\n";
  EXPECT_EQ(ReadAll(file), want);

  const std::string json = PythonToml(file);
  const std::string want_json =
      "{\"Suite\": \"Ed25519\", \"Public\": \"" + c.Public + "\", \"Private\": \"" + c.Private +
      "\", \"Address\": \"tls://127.0.0.1:7770\", \"ListenAddress\": \"\", "
      "\"Description\": \"node \\\"one\\\"\", \"URL\": \"\", \"WebSocketTLSCertificate\": \"\", "
      "\"WebSocketTLSCertificateKey\": \"\", \"Services\": {\"MorvekService\": {\"Suite\": "
      "\"BN256\", \"Public\": \"" + s.Public + "\", \"Private\": \"" + s.Private + "\"}}}";
  EXPECT_EQ(json, want_json);

  auto back = app::LoadKestrum(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(brova::Equal(*back, c));
}

TEST_F(ConfigTest, TextsSurviveTheRoundTrip) {
  VIMO_REQUIRE_TOOL(Python());
  app::KestrumConfig c = SampleConfig();
  c.Description = "tab\there \\ back \"q\" line\nnext \x01 é 日本";
  c.WebSocketTLSCertificate = "string://-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string file = Path("private.toml");
  ASSERT_FALSE(c.Save(file));
  const std::string got = PythonOn(
      "import json,sys,tomllib; d=tomllib.load(open(sys.argv[1], 'rb')); "
      "print(json.dumps([d['Description'], d['WebSocketTLSCertificate']]))", file);
  EXPECT_EQ(got,
            "[\"tab\\there \\\\ back \\\"q\\\" line\\nnext \\u0001 \\u00e9 \\u65e5\\u672c\", "
            "\"string://-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\"]");
  auto back = app::LoadKestrum(file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Description, c.Description);
  EXPECT_EQ(back->WebSocketTLSCertificate, c.WebSocketTLSCertificate);

  // No TOML reader takes text that is not UTF-8: refused, and the old file stays.
  app::KestrumConfig bad = c;
  bad.Description = "\xff\xfe";
  brova::Error err = bad.Save(file);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("toml encoding: invalid UTF-8")) << err.Message();
  EXPECT_EQ(app::LoadKestrum(file)->Description, c.Description);
  app::KestrumConfig bad_key = c;
  bad_key.Services["\xc0svc"] = app::ServiceConfig{};
  err = bad_key.Save(file);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("toml encoding: invalid UTF-8")) << err.Message();

  // A service name that is no bare key is quoted.
  app::KestrumConfig spaced = c;
  spaced.Services["my service.v2"] = app::ServiceConfig{"BN256", "ab", ""};
  ASSERT_FALSE(spaced.Save(file));
  EXPECT_NE(ReadAll(file).find("  [Services.\"my service.v2\"]\n"), std::string::npos);
  auto keys = PythonOn(
      "import sys,tomllib; print(sorted(tomllib.load(open(sys.argv[1], 'rb'))['Services']))", file);
  EXPECT_EQ(keys, "['MorvekService', 'my service.v2']");
  auto loaded = app::LoadKestrum(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Services["my service.v2"].Public, "ab");
}

TEST_F(ConfigTest, SaveIntoAMissingFolderFails) {
  brova::Error err = SampleConfig().Save(Path("no/such/private.toml"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("opening config file: ")) << err.Message();
}

TEST_F(ConfigTest, LoadAcceptsAnyValidLayout) {
  const std::string file = Path("hand.toml");
  WriteAll(file,
           "# written by hand\n"
           "public = 'aa'\n"
           "PRIVATE = \"bb\"\n"
           "Unknown = 12\n"
           "Services.MorvekService = { Suite = \"BN256\", Public = \"cc\" }\n"
           "[Extra]\n"
           "x = 1\n");
  auto c = app::LoadKestrum(file);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Suite, "Ed25519");  // missing
  EXPECT_EQ(c->Public, "aa");
  EXPECT_EQ(c->Private, "bb");
  ASSERT_EQ(c->Services.size(), 1u);
  EXPECT_EQ(c->Services[kService].Public, "cc");
  EXPECT_EQ(c->Services[kService].Private, "");
}

TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Suite = \n", "toml decoding: line 1, column "},
      {"Suite = 5\n", "toml decoding: line 1, column 9: Suite: expected a string, found an integer"},
      {"[Services]\nMorvekService = \"x\"\n",
       "toml decoding: line 2, column 17: Services.MorvekService: expected a table, found a string"},
      {"Public = \"a\"\nPublic = \"b\"\n", "toml decoding: line 2, column "},
  };
  for (const Case& c : cases) {
    const std::string file = Path("bad.toml");
    WriteAll(file, c.text);
    auto got = app::LoadKestrum(file);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  auto missing = app::LoadKestrum(Path("none.toml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "toml decoding: open " + Path("none.toml") + ": No such file or directory");
}

TEST(KestrumConfigTest, GetServerIdentity) {
  app::KestrumConfig c = SampleConfig();
  c.Services["Unregistered"] = app::ServiceConfig{"BN256", c.Services[kService].Public, ""};
  Capture capture(2);
  auto si = c.GetServerIdentity();
  ASSERT_TRUE(si.has_value()) << si.error().Message();
  EXPECT_EQ(app::ToHex(*si->Public), c.Public);
  EXPECT_EQ(app::ToHex(*si->GetPrivate()), c.Private);
  EXPECT_EQ(si->ID, si->GetID());
  EXPECT_FALSE(si->ID.IsNil());
  EXPECT_EQ(si->Address, c.Address);
  EXPECT_EQ(si->Description, c.Description);
  EXPECT_EQ(si->URL, "");
  ASSERT_EQ(si->ServiceIdentities.size(), 1u);
  const brova::network::ServiceIdentity& s = si->ServiceIdentities[0];
  EXPECT_EQ(s.Name, kService);
  EXPECT_EQ(s.Suite, "BN256");
  EXPECT_EQ(app::ToHex(*s.Public), c.Services[kService].Public);
  EXPECT_EQ(app::ToHex(*s.GetPrivate()), c.Services[kService].Private);
  EXPECT_TRUE(si->HasServiceKeyPair(kService));
  EXPECT_EQ(capture.At(),
            std::vector<std::string>{"Service `Unregistered` not registered. Ignoring the key pair."});
}

TEST(KestrumConfigTest, ServiceEntriesThatDoNotReadAreLeftOut) {
  app::KestrumConfig c = SampleConfig();
  c.Services["Keyless"] = c.Services[kService];  // registered without a key group
  c.Services[kService].Public = "zz";
  Capture capture(2);
  auto si = c.GetServerIdentity();
  ASSERT_TRUE(si.has_value()) << si.error().Message();
  EXPECT_TRUE(si->ServiceIdentities.empty());
  EXPECT_EQ(capture.At(),
            (std::vector<std::string>{"Service `Keyless` not registered. Ignoring the key pair.",
                                      "Service `MorvekService` not registered. Ignoring the key pair."}));

  // An empty private text gives the zero scalar of the group.
  app::KestrumConfig z = SampleConfig();
  z.Services[kService].Private = "";
  auto zs = z.GetServerIdentity();
  ASSERT_TRUE(zs.has_value());
  ASSERT_EQ(zs->ServiceIdentities.size(), 1u);
  EXPECT_TRUE(zs->ServiceIdentities[0].GetPrivate()->IsZero());
}

TEST(KestrumConfigTest, SuiteMismatchIsAnErrorNotAnExit) {
  app::KestrumConfig c = SampleConfig();
  c.Services[kService].Suite = "Ed25519";
  auto si = c.GetServerIdentity();
  ASSERT_FALSE(si.has_value());
  EXPECT_EQ(si.error().Message(),
            "Using suite `Ed25519` but `BN256` is required for the `MorvekService` service");
}

TEST(KestrumConfigTest, KeyFailures) {
  struct Case {
    const char* name;
    std::function<void(app::KestrumConfig&)> change;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"suite", [](app::KestrumConfig& c) { c.Suite = "Nope"; }, "key group lookup: "},
      {"private hex", [](app::KestrumConfig& c) { c.Private = "xyz0"; },
       "parsing private key: encoding/hex: invalid byte: U+0078 'x'"},
      {"private size", [](app::KestrumConfig& c) { c.Private = "00"; }, "parsing private key: "},
      {"public odd", [](app::KestrumConfig& c) { c.Public += "0"; },
       "parsing public key: encoding/hex: odd length hex string"},
  };
  for (const Case& k : cases) {
    app::KestrumConfig c = SampleConfig();
    k.change(c);
    auto si = c.GetServerIdentity();
    ASSERT_FALSE(si.has_value()) << k.name;
    EXPECT_TRUE(si.error().Message().starts_with(k.want_prefix)) << k.name << ": " << si.error().Message();
  }
}

TEST(KestrumConfigTest, WebSocketUrl) {
  struct Case {
    const char* address;
    const char* url;
    const char* key;
    std::string want;  // "!" prefix: the error's start
  };
  const std::vector<Case> cases = {
      {"tls://203.0.113.5:7770", "", "", ""},
      {"tls://203.0.113.5:7770", "http://node.example:80/ws", "", "http://node.example:80/ws"},
      {"tls://203.0.113.5:7770", "", "file:///etc/key.pem", "https://203.0.113.5:7771"},
      {"tls://203.0.113.5:7770", "http://node.example/ws", "key.pem", "https://node.example/ws"},
      {"tls://203.0.113.5:7770", "https://node.example/http://x", "key.pem",
       "https://node.example/http://x"},
      {"tls://[::1]:7770", "", "key.pem", "https://[::1]:7771"},
      {"tls://203.0.113.5", "", "key.pem", "!port conversion: parsing \"\": invalid syntax"},
  };
  for (const Case& k : cases) {
    app::KestrumConfig c = SampleConfig();
    c.Address = brova::network::Address(k.address);
    c.URL = k.url;
    c.WebSocketTLSCertificateKey = k.key;
    auto si = c.GetServerIdentity();
    if (k.want.starts_with("!")) {
      ASSERT_FALSE(si.has_value()) << k.address;
      EXPECT_EQ(si.error().Message(), k.want.substr(1));
    } else {
      ASSERT_TRUE(si.has_value()) << k.address << ": " << si.error().Message();
      EXPECT_EQ(si->URL, k.want) << k.address << " " << k.url;
    }
  }
}

TEST(KestrumConfigTest, GenerateServiceKeyPairs) {
  Capture capture(log::kLevelInfo);
  std::map<std::string, app::ServiceConfig> pairs = app::GenerateServiceKeyPairs();
  ASSERT_EQ(pairs.size(), 1u);  // "Keyless" has no key group
  const app::ServiceConfig& s = pairs.at(kService);
  EXPECT_EQ(s.Suite, "BN256");
  EXPECT_EQ(s.Public.size(), 256u);
  EXPECT_EQ(s.Private.size(), 64u);
  EXPECT_EQ(s.Public.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(capture.At(), (std::vector<std::string>{"Creating private and public keys for suite BN256.",
                                                    "Public key: " + s.Public}));
  // A real key pair: the public key is the private scalar times the G2 base point.
  auto bn = brova::Bn256();
  auto x = app::ReadHexScalar(*bn, s.Private);
  auto p = app::ReadHexPoint(*bn, s.Public);
  ASSERT_TRUE(x.has_value() && p.has_value());
  EXPECT_FALSE((*x)->IsZero());
  EXPECT_TRUE(bn->BasePoint()->Mul(**x)->Equal(**p));
  EXPECT_NE(app::GenerateServiceKeyPairs().at(kService).Private, s.Private);
}

// ---- The group file.

struct Entry {
  EdPair key = NewEdPair();
  BnPair svc = NewBnPair();
};

std::string GroupText(const Entry& a, const Entry& b, const std::string& extra_service = "") {
  return "[[servers]]\n"
         "  Address = \"tls://127.0.0.1:7770\"\n"
         "  Suite = \"Ed25519\"\n"
         "  Public = \"" + a.key.public_hex + "\"\n"
         "  Description = \"first\"\n"
         "  URL = \"https://one.example\"\n"
         "  [servers.Services.MorvekService]\n"
         "    Public = \"" + a.svc.public_hex + "\"\n"
         "    Suite = \"BN256\"\n" + extra_service +
         "\n"
         "[[servers]]\n"
         "  Address = \"tls://127.0.0.2:7770\"\n"
         "  Public = \"" + b.key.public_hex + "\"\n"
         "  Description = \"second\"\n";
}

TEST(GroupTest, TwoEntriesGiveARosterInFileOrder) {
  Entry a, b;
  auto group = app::ReadGroupDescToml(GroupText(a, b));
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  ASSERT_NE(group->Roster, nullptr);
  const auto& list = group->Roster->List;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]->Public->Equal(*a.key.public_key));
  EXPECT_TRUE(list[1]->Public->Equal(*b.key.public_key));
  EXPECT_EQ(list[0]->ID, list[0]->GetID());
  EXPECT_EQ(list[1]->ID, list[1]->GetID());
  EXPECT_EQ(std::string(list[1]->Address), "tls://127.0.0.2:7770");
  EXPECT_EQ(list[0]->URL, "https://one.example");
  EXPECT_EQ(list[0]->Description, "first");
  EXPECT_EQ(group->GetDescription(*list[0]), "first");
  EXPECT_EQ(group->GetDescription(*list[1]), "second");
  ASSERT_EQ(list[0]->ServiceIdentities.size(), 1u);
  EXPECT_EQ(app::ToHex(*list[0]->ServiceIdentities[0].Public), a.svc.public_hex);
  EXPECT_EQ(list[0]->ServiceIdentities[0].GetPrivate(), nullptr);  // public keys only
  EXPECT_FALSE(list[0]->HasServiceKeyPair(kService));
  EXPECT_TRUE(list[0]->HasServicePublic(kService));
  EXPECT_EQ(group->Roster->ID, brova::NewRoster(list)->ID);

  std::istringstream stream(GroupText(a, b));
  auto streamed = app::ReadGroupDescToml(stream);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->Roster->ID, group->Roster->ID);
}

TEST(GroupTest, UnregisteredServiceIsLeftOutAndTheServerKept) {
  Entry a, b;
  Capture capture(2);
  auto group = app::ReadGroupDescToml(GroupText(
      a, b, "  [servers.Services.Gone]\n    Public = \"00\"\n    Suite = \"BN256\"\n"));
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  ASSERT_EQ(group->Roster->List.size(), 2u);
  ASSERT_EQ(group->Roster->List[0]->ServiceIdentities.size(), 1u);
  EXPECT_EQ(group->Roster->List[0]->ServiceIdentities[0].Name, kService);
  EXPECT_EQ(capture.At(),
            std::vector<std::string>{"Service `Gone` not registered. Ignoring the key pair."});
}

TEST(GroupTest, BadEntries) {
  Entry a, b;
  struct Case {
    const char* name;
    std::string text;
    std::string want_prefix;
  };
  Entry bad_key = a;
  bad_key.key.public_hex = "nothex";
  Entry bad_suite = a;
  const std::string mismatched = "[[servers]]\nAddress = \"tls://127.0.0.1:1\"\nPublic = \"" +
                                 a.key.public_hex +
                                 "\"\n[servers.Services.MorvekService]\nPublic = \"" +
                                 a.key.public_hex + "\"\nSuite = \"Ed25519\"\n";
  const std::vector<Case> cases = {
      {"bad hex", GroupText(bad_key, b),
       "server identity encoding: encoding key: encoding/hex: invalid byte: U+006E 'n'"},
      {"short key", "[[servers]]\nPublic = \"abcd\"\n", "server identity encoding: encoding key: "},
      {"suite mismatch", mismatched,
       "server identity encoding: Using suite `Ed25519` but `BN256` is required for the "
       "`MorvekService` service"},
      {"unknown suite", "[[servers]]\nSuite = \"X\"\nPublic = \"\"\n",
       "server identity encoding: key group lookup: "},
      {"malformed", "[[servers]\n", "toml decoding: line 1, column "},
      {"servers not a list", "servers = 3\n",
       "toml decoding: line 1, column 11: servers: expected an array, found an integer"},
  };
  for (const Case& c : cases) {
    auto group = app::ReadGroupDescToml(c.text);
    ASSERT_FALSE(group.has_value()) << c.name;
    EXPECT_TRUE(group.error().Message().starts_with(c.want_prefix))
        << c.name << ": " << group.error().Message();
  }
}

TEST_F(ConfigTest, GroupFileIsWrittenForEveryoneAndReadsBack) {
  VIMO_REQUIRE_TOOL(Python());
  Entry a, b;
  auto group = app::ReadGroupDescToml(GroupText(a, b));
  ASSERT_TRUE(group.has_value());

  app::GroupToml g;
  app::ServerToml first;
  first.Address = brova::network::Address("tls://127.0.0.1:7770");
  first.Suite = "Ed25519";
  first.Public = a.key.public_hex;
  first.Description = "first";
  first.URL = "https://one.example";
  first.Services[kService] = app::ServerServiceConfig{a.svc.public_hex, "BN256"};
  app::ServerToml second;
  second.Address = brova::network::Address("tls://127.0.0.2:7770");
  second.Suite = "Ed25519";
  second.Public = b.key.public_hex;
  g.Servers = {first, second};

  const std::string text = g.String();
  EXPECT_EQ(g.Servers[1].Description, "Description of your server");  // filled in the record
  const std::string want =
      "[[servers]]\n"
      "  Address = \"tls://127.0.0.1:7770\"\n"
      "  Suite = \"Ed25519\"\n"
      "  Public = \"" + a.key.public_hex + "\"\n"
      "  Description = \"first\"\n"
      "  URL = \"https://one.example\"\n"
      "  [servers.Services]\n"
      "    [servers.Services.MorvekService]\n"
      "      Public = \"" + a.svc.public_hex + "\"\n"
      "      Suite = \"BN256\"\n"
      "\n"
      "[[servers]]\n"
      "  Address = \"tls://127.0.0.2:7770\"\n"
      "  Suite = \"Ed25519\"\n"
      "  Public = \"" + b.key.public_hex + "\"\n"
      "  Description = \"Description of your server\"\n";
  EXPECT_EQ(text, want);

  const mode_t old_mask = umask(022);
  const std::string file = Path("group.toml");
  brova::Error err = g.Save(file);
  umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(ReadAll(file), want);
  const std::string json = PythonToml(file);
  EXPECT_TRUE(json.starts_with("{\"servers\": [{\"Address\": \"tls://127.0.0.1:7770\""))
      << json;
  EXPECT_NE(json.find("\"Services\": {\"MorvekService\": {\"Public\": \"" + a.svc.public_hex),
            std::string::npos);

  auto back = app::ReadGroupDescToml(ReadAll(file));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Roster->ID, group->Roster->ID);
  EXPECT_EQ(back->GetDescription(*back->Roster->List[1]), "Description of your server");

  err = g.Save(Path("missing/group.toml"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("creating file: open ")) << err.Message();
}

TEST(GroupTest, ServerEntryText) {
  app::ServerToml s;
  s.Address = brova::network::Address("tls://127.0.0.1:7770");
  s.Public = "ab";
  EXPECT_EQ(s.String(),
            "Address = \"tls://127.0.0.1:7770\"\n"
            "Suite = \"\"\n"
            "Public = \"ab\"\n"
            "Description = \"## Put your description here for convenience ##\"\n");
  EXPECT_EQ(s.Description, "");
  s.Description = "\xc3";
  EXPECT_TRUE(s.String().starts_with("## Error encoding server informations ##invalid UTF-8"));
}

// ---- Certificate settings.

TEST_F(ConfigTest, CertificateUrl) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMC4CAQAw\n-----END PRIVATE KEY-----\n";
  const std::string file = Path("key.pem");
  WriteAll(file, pem);
  struct Case {
    std::string text;
    bool valid;
    std::string type;
    std::string content;  // "!" prefix: the error
  };
  const std::vector<Case> cases = {
      {"string://" + pem, true, "string", pem},
      {"file://" + file, true, "file", pem},
      {file, true, "file", pem},
      {"file://" + Path("none.pem"), true, "file",
       "!reading file: open " + Path("none.pem") + ": No such file or directory"},
      {"string://a://b", false, "wrong",
       "!Unknown CertificateURL type (wrong), cannot get its content"},
      {"ftp://x", false, "wrong", "!Unknown CertificateURL type (wrong), cannot get its content"},
      {"string://", true, "string", ""},
  };
  for (const Case& c : cases) {
    app::CertificateURL url(c.text);
    EXPECT_EQ(url.Valid(), c.valid) << c.text;
    EXPECT_EQ(url.CertificateURLType(), c.type) << c.text;
    EXPECT_EQ(url.String(), c.text);
    auto content = url.Content();
    if (c.content.starts_with("!")) {
      ASSERT_FALSE(content.has_value()) << c.text;
      EXPECT_EQ(content.error().Message(), c.content.substr(1));
    } else {
      ASSERT_TRUE(content.has_value()) << c.text << ": " << content.error().Message();
      EXPECT_EQ(std::string(content->begin(), content->end()), c.content);
    }
  }
}

// The TOML codec on a roster's TOML form: IDs as UUID text, lists of records as arrays of
// tables.
TEST(TomlCodecTest, RosterTomlRoundTrip) {
  brova::RosterToml t;
  static_cast<std::array<uint8_t, 16>&>(t.ID) =
      brova::UUID::NewV5(brova::kNamespaceURL, "roster").bytes();
  brova::network::ServerIdentityToml a;
  a.Public = "ab";
  a.Address = brova::network::Address("tls://127.0.0.1:1");
  t.List = {a, a};
  auto text = app::EncodeToml(t);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "ID = \"" + t.ID.String() +
                       "\"\n\n[[List]]\n  Public = \"ab\"\n  Address = \"tls://127.0.0.1:1\"\n"
                       "\n[[List]]\n  Public = \"ab\"\n  Address = \"tls://127.0.0.1:1\"\n");
  auto back = app::DecodeToml<brova::RosterToml>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(brova::Equal(*back, t));

  auto bad = app::DecodeToml<brova::RosterToml>("ID = \"not-a-uuid\"\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("line 1, column 6: ID: ")) << bad.error().Message();
}

}  // namespace
