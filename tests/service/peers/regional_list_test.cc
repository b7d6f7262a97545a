// The regional address list: reading the registry's file and the list's own text, the lookup,
// saving and loading with the node's signature, fetching over HTTPS from a loopback server
// with a CA of the test's own, usability by the network clock, and the cards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brova/base/atomic_file.h"
#include "brova/base/clock.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/base/json.h"
#include "brova/network/sync.h"
#include "service/base/timing.h"
#include "service/core/registries.h"
#include "service/net/net_test_util.h"
#include "service/net/session.h"
#include "service/peers/cn_get.h"
#include "service/peers/cn_list.h"
#include "service/peers/regional_list.h"
#include "service/peers/sessions.h"
#include "service/service.h"
#include "service/service_test_util.h"
#include "testing/child_process.h"
#include "testing/outside_tool.h"
#include "testing/temp_dir.h"
#include "utils/bls.h"
#include "utils/short_form.h"

namespace {

using servicetest::Home;
using servicetest::Keys;
using servicetest::LogLines;
using std::chrono::seconds;

// The registry's format: the version line, a summary line, and one line per record.
std::string Registry(std::string_view ver, const std::vector<std::string>& records) {
  // The counts of 1000 are fixed, however many records follow, so these files parse as long as the
  // counts are not checked against the records. The version is what the tests vary.
  std::string f = "# comment\n2|apnic|" + std::string(ver) + "|1000|19830613|" +
                  std::string(ver) + "|+1000\napnic|*|ipv4|*|1000|summary\n";
  for (const std::string& r : records) f += r + "\n";
  return f;
}
std::string V4(std::string_view cc, std::string_view first, uint64_t count) {
  return "apnic|" + std::string(cc) + "|ipv4|" + std::string(first) + "|" +
         std::to_string(count) + "|20110414|allocated";
}
// For IPv6 the same field holds the prefix length instead. The country is fixed to CN.
std::string V6(std::string_view first, int len) {
  return "apnic|CN|ipv6|" + std::string(first) + "|" + std::to_string(len) + "|20110414|allocated";
}
// n CN blocks of 256 addresses with gaps between them: n ranges.
std::string Ranges(std::string_view ver, int n) {
  std::vector<std::string> r;
  for (int i = 0; i < n; ++i) {
    const uint32_t a = (1u << 24) + static_cast<uint32_t>(i) * 512;
    r.push_back(V4("CN", brova::Sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                                        a & 255),
                   256));
  }
  // One IPv6 prefix in each such file, which is the "1 IPv6" in the expected log line.
  r.push_back(V6("2001:250::", 35));
  return Registry(ver, r);
}

// The ranges are kept as numbers, first and last address both included, with the first octet in
// the top byte. As dotted text a failed comparison can be read.
std::vector<std::pair<std::string, std::string>> Dotted(const service::CNList& l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [a, b] : l.v4) {
    const auto d = [](uint32_t x) {
      return brova::Sprintf("%d.%d.%d.%d", x >> 24, (x >> 16) & 255, (x >> 8) & 255, x & 255);
    };
    out.emplace_back(d(a), d(b));
  }
  return out;
}

// The digest a coreutils tool prints for the bytes.
std::string DigestOf(const std::string& tool, const std::string& data) {
  // The bytes go to the tool's standard input. It prints the digest, spaces and a file name, so
  // the text up to the first space is the digest. This gives the tests a value computed
  // independently of the program's own hashing.
  const testutil::Tool t = testutil::FindTool(tool);
  const std::string out = t.Output("", data);
  return out.substr(0, out.find(' '));
}

TEST(RegionalParse, RegistryFiles) {
  const testutil::Tool md5sum = testutil::FindTool("md5sum");
  VIMO_REQUIRE_TOOL(md5sum);
  struct Case {
    std::string name;
    std::string file;
    std::string error;
    std::vector<std::pair<std::string, std::string>> v4;
    std::vector<std::string> v6;
  };
  const std::vector<Case> cases = {
      {"HK, MO and TW are not CN",
       Registry("20250101", {V4("HK", "1.0.0.0", 256), V4("MO", "1.1.0.0", 256),
                             V4("TW", "1.2.0.0", 256)}),
       "not an APNIC delegated file", {}, {}},
      {"no version line", "apnic|CN|ipv4|1.0.1.0|256|20110414|allocated\n",
       "not an APNIC delegated file", {}, {}},
      {"touching blocks merge",
       Registry("20250101", {V4("CN", "1.0.2.0", 512), V4("CN", "1.0.1.0", 256)}),
       "",
       {{"1.0.1.0", "1.0.3.255"}}, {}},
      {"a gap of one address leaves two",
       Registry("20250101", {V4("CN", "1.0.1.0", 256), V4("CN", "1.0.2.1", 511)}),
       "",
       {{"1.0.1.0", "1.0.1.255"}, {"1.0.2.1", "1.0.3.255"}}, {}},
      {"IPv6 sorted as text, once; bad and wrapping records skipped",
       Registry("20250101",
                {V6("2400:da00::", 32), V6("2001:250::", 35), V6("2400:da00::", 32),
                 V4("CN", "255.255.255.0", 257), V4("CN", "1.0.1.0", 0), V4("CN", "x", 256),
                 "apnic|CN|ipv4|1.0.9.0|256", V4("CN", "255.255.255.0", 256)}),
       "",
       {{"255.255.255.0", "255.255.255.255"}},
       {"2001:250::/35", "2400:da00::/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brova::Result<service::CNListPtr> l = service::parseAPNIC(c.file);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Message();
    // The whole vector is compared, so the ranges must come out sorted and merged.
    EXPECT_EQ(Dotted(**l), c.v4);
    std::vector<std::string> v6;
    std::string text = (*l)->text;
    // With a newline on both sides a prefix counts as found when it has a line to itself, not when
    // it is part of a longer one.
    for (const std::string& p : c.v6) EXPECT_NE(text.find("\n" + p + "\n"), std::string::npos);
    // The text search would not notice a repeated prefix; the count does, since 2400:da00::/32
    // stands in the file twice.
    EXPECT_EQ((*l)->v6.size(), c.v6.size());
    const std::string head = text.substr(0, text.find('\n'));
    // The md5 in the first line is that of the registry's file, not of the list text it heads. It
    // is what a later fetch can compare with the registry's published checksum.
    EXPECT_EQ(head, "# mainland China (APNIC \"CN\"; HK, MO, TW are not CN), APNIC "
                    "delegated-apnic-latest version 20250101 md5 " +
                        DigestOf("md5sum", c.file));
    EXPECT_EQ((*l)->ver, "20250101");
    EXPECT_EQ((*l)->md5, DigestOf("md5sum", c.file));
  }
  // A line over 1 MiB ends the reading: the records after it are not read.
  const std::string longLine = Registry("20250101", {V4("CN", "1.0.1.0", 256)}) +
                               std::string((1 << 20) + 1, 'x') + "\n" + V4("CN", "2.0.0.0", 256);
  // The over-long line is no error: what was read before it still makes a list.
  brova::Result<service::CNListPtr> l = service::parseAPNIC(longLine);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->v4.size(), 1u);
}

TEST(RegionalParse, ListTexts) {
  const testutil::Tool sha = testutil::FindTool("sha256sum");
  VIMO_REQUIRE_TOOL(sha);
  // A list text needs a version that is a real date and an md5 of 32 characters. The cases below
  // spoil one thing at a time.
  const std::string head = "# version 20250101 md5 " + std::string(32, 'a') + "\n";
  struct Case {
    std::string text;
    std::string error;
    size_t v4 = 0, v6 = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"# version 20250101 md5 " + std::string(32, 'a'), "empty"},
           {"# no version\n1.0.0.0 1.0.0.255\n", "no version line"},
           {"# version 20251301 md5 " + std::string(32, 'a') + "\n1.0.0.0 1.0.0.255\n",
            "parsing time \"20251301\": month out of range"},
           {"# version 20250230 md5 " + std::string(32, 'a') + "\n1.0.0.0 1.0.0.255\n",
            "parsing time \"20250230\": day out of range"},
           {head + "# comment\n\n2001:250::/35\n", "no ranges"},
           {head + "# IPv4\n\n  1.0.0.0 1.0.0.255  \n1.0.1.0 1.0.1.255 x\n1.0.2.0 y\n"
                   "1.0.3.9 1.0.3.0\nnonsense\n2001:250::/35\n2001:zz::/35\n",
            "", 1, 1},
       }) {
    SCOPED_TRACE(c.text.substr(0, 60));
    brova::Result<service::CNListPtr> l = service::cnParse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ((*l)->v4.size(), c.v4);
    EXPECT_EQ((*l)->v6.size(), c.v6);
    // The hash covers the text as given, comments and skipped lines included, so two texts with
    // equal ranges can still have different hashes.
    EXPECT_EQ((*l)->hash, DigestOf("sha256sum", c.text));
    EXPECT_EQ((*l)->text, c.text);
  }
}

TEST(RegionalLookup, InCN) {
  brova::Result<service::CNListPtr> l = service::parseAPNIC(
      Registry("20250101", {V4("CN", "1.0.1.0", 256), V4("CN", "1.0.8.0", 2048),
                            V6("2001:250::", 35), V6("2400:da00::", 32)}));
  ASSERT_TRUE(l);
  struct Case {
    std::string ip;
    bool in;
  };
  // Both ends of each range are tried, and the addresses right beside them. An IPv4 address
  // written in its IPv6-mapped form is looked up as IPv4, and text that is no address is answered
  // with false.
  for (const Case& c : std::vector<Case>{{"1.0.1.0", true},
                                         {"1.0.1.255", true},
                                         {"1.0.2.0", false},
                                         {"1.0.0.255", false},
                                         {"1.0.8.0", true},
                                         {"1.0.15.255", true},
                                         {"1.0.16.0", false},
                                         {"0.0.0.0", false},
                                         {"::ffff:1.0.8.9", true},
                                         {"::ffff:1.0.2.0", false},
                                         {"2001:250:1fff::1", true},
                                         {"2001:250:2000::", false},
                                         {"2400:da00:ffff::", true},
                                         {"not an ip", false}}) {
    EXPECT_EQ((*l)->contains(c.ip), c.in) << c.ip;
  }
}

// ---- Saving and loading ----

TEST(RegionalFiles, SavedSignedAndLoadedAtStart) {
  Home home;
  Keys keys, other;
  // The signature lies beside the list under the same name with ".sig" added.
  const std::string file = home.state() + "/cnip.txt";
  brova::Result<service::CNListPtr> l = service::parseAPNIC(
      Registry("20250101", {V4("CN", "1.0.1.0", 256), V4("CN", "1.0.8.0", 256),
                            V6("2001:250::", 35)}));
  ASSERT_TRUE(l);
  {
    LogLines log;
    auto s = servicetest::BuildQuiet(keys, false);
    ASSERT_TRUE(s);
    EXPECT_FALSE(log.Has("_CNIP_"));  // no file, no line
    // The calls checked with ASSERT_FALSE here return an error, so false means success.
    ASSERT_FALSE(s->cnip.cnSave(**l));
    EXPECT_EQ(*brova::ReadAll(file), (*l)->text);
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
    brova::Result<brova::Bytes> sig = brova::HexDecode(*brova::ReadAll(file + ".sig"));
    ASSERT_TRUE(sig);
    // The signature is made over the SHA-256 of the list text with the node's own key, and the
    // file holds it as hex.
    EXPECT_FALSE(utils::VerifyStrofPublic(s->NodeID(), service::sha256Of((*l)->text), *sig));
    s->Stop();
  }
  {
    LogLines log;
    // The same home and keys as in the first block: loading happens while the service is built, so
    // the log has to be listening beforehand.
    auto s = servicetest::BuildQuiet(keys, false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(log.Has("_CNIP_ 20250101 loaded: 2 IPv4, 1 IPv6")) << log.All();
    ASSERT_TRUE(s->cnip.current());
    EXPECT_EQ(s->cnip.current()->hash, (*l)->hash);
    s->Stop();
  }
  struct Case {
    std::string name;
    // The cases share one folder, and each works on what the one before left there. The second
    // rewrites the list and leaves the foreign signature in place, yet the reason expected is the
    // missing version line: the text is parsed before its signature is checked. The third puts a
    // good text back, so the signature alone is at fault.
    std::function<void()> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&] {
         // A second identity in the same home saves the same list, which leaves a valid signature
         // by the wrong node.
         auto s = servicetest::BuildQuiet(other, false);
         ASSERT_FALSE(s->cnip.cnSave(**l));
         s->Stop();
       },
       "_CNIP_ saved list ignored: "},
      {"no version line",
       [&] { ASSERT_FALSE(brova::WriteFileAtomic(file, "# x\n1.0.0.0 1.0.0.255\n", 0644)); },
       "_CNIP_ saved list ignored: no version line"},
      {"signature not hex", [&] {
         ASSERT_FALSE(brova::WriteFileAtomic(file, (*l)->text, 0644));
         ASSERT_FALSE(brova::WriteFileAtomic(file + ".sig", "zz", 0644));
       },
       "_CNIP_ saved list ignored: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spoiling comes before the log starts, because the first case builds a service of its own
    // whose lines must not count.
    c.spoil();
    LogLines log;
    auto s = servicetest::BuildQuiet(keys, false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(log.Has(c.reason)) << log.All();
    EXPECT_FALSE(log.Has("loaded"));
    // A refused file leaves the node without a list, not with a partly loaded one.
    EXPECT_FALSE(s->cnip.current());
    s->Stop();
  }
}

// ---- Fetching ----

// An HTTPS server on 127.0.0.1 serving a folder, writing each request's path to a log.
constexpr std::string_view kServer = R"(import http.server, os, ssl, sys
root, cert, key, portfile, log = sys.argv[1:]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_request(self, code="-", size="-"):
        with open(log, "a") as f:
            f.write(self.path + "\n")
    def log_message(self, fmt, *args):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(portfile + ".tmp", portfile)
srv.serve_forever()
)";

// Each test gets its own CA, folder and servers. The n-th call of Serve owns entry n of roots_ and
// logs_, and that n is the number Put, Drop and Requests take.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = testutil::FindTool("openssl");
    python_ = testutil::FindPython({"ssl"});
    VIMO_REQUIRE_TOOL(openssl_);
    VIMO_REQUIRE_TOOL(python_);
    ca_ = MakeCA("ca");
    ASSERT_FALSE(ca_.empty());
  }
  // The servers are let go first, while the folder they serve from and log into still exists.
  void TearDown() override { servers_.clear(); }

  // A CA's certificate file (PEM), its key beside it.
  std::string MakeCA(const std::string& name) {
    const std::string base = dir_.path() + "/" + name;
    // -nodes leaves the key without a passphrase, so the tools and the server can read it
    // unattended.
    const testutil::ToolRun r = openssl_.Run(
        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=" + name + " -keyout " + base + ".key -out " + base + ".pem");
    EXPECT_TRUE(r.ok()) << r;
    return r.ok() ? base + ".pem" : "";
  }
  // A server certificate for `san` from the CA at `ca`.
  std::string MakeCert(const std::string& name, const std::string& ca, const std::string& san) {
    const std::string base = dir_.path() + "/" + name;
    // Cuts the four characters of ".pem" to find the CA's key beside its certificate.
    const std::string caBase = ca.substr(0, ca.size() - 4);
    // Two steps: a key with a signing request, then the CA's signature on it. The subject is the
    // same for every server, so the certificates differ in the alternative name and in the CA that
    // signed them.
    testutil::ToolRun r = openssl_.Run(
        "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=server -keyout " +
        base + ".key -out " + base + ".csr");
    EXPECT_TRUE(r.ok()) << r;
    // The alternative name is handed over in an extension file at signing, because openssl's x509
    // -req does not take extensions from the request by itself.
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
    r = openssl_.Run("x509 -req -in " + base + ".csr -CA " + ca + " -CAkey " + caBase +
                     ".key -CAcreateserial -days 2 -extfile " + base + ".ext -out " + base + ".pem");
    EXPECT_TRUE(r.ok()) << r;
    return base;
  }
  // Starts a server with the certificate at `cert` (.pem and .key); its port.
  std::string Serve(const std::string& cert) {
    // Taken before anything is added, so the first server is number 0 and the files' names match
    // the index in the vectors.
    const std::string n = std::to_string(servers_.size());
    const std::string root = dir_.path() + "/root" + n;
    std::filesystem::create_directories(root);
    roots_.push_back(root);
    const std::string script = dir_.path() + "/server.py";
    std::ofstream(script) << kServer;
    const std::string portfile = dir_.path() + "/port" + n;
    logs_.push_back(dir_.path() + "/requests" + n);
    // The arguments follow the order in which the script unpacks them: folder, certificate, key,
    // port file, request log.
    servers_.push_back(std::make_unique<testutil::ChildProcess>(
        testutil::Program{python_.path()},
        std::vector<std::string>{script, root, cert + ".pem", cert + ".key", portfile,
                                 logs_.back()},
        testutil::ChildOptions{.log = dir_.path() + "/server" + n + ".out"}));
    // Waits up to 200 × 50 ms = 10 s. The script writes the port under another name and renames
    // it, so once the file exists the number in it is complete.
    for (int i = 0; i < 200 && !std::filesystem::exists(portfile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::optional<std::string> port = brova::ReadAll(portfile);
    EXPECT_TRUE(port) << servers_.back()->Output();
    return port.value_or("");
  }
  // Writes a file the n-th server serves (relative path).
  void Put(size_t n, const std::string& path, const std::string& body) {
    const std::string full = roots_[n] + "/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << body;
  }
  // Removing a file that is not there is no error, so a test may drop a path it never served.
  void Drop(size_t n, const std::string& path) { std::filesystem::remove(roots_[n] + "/" + path); }
  // The log has one line per answered request, a 404 included; a connection that fails in the TLS
  // handshake leaves none. Before the first request there is no log file, which counts as 0.
  size_t Requests(size_t n) {
    const std::optional<std::string> log = brova::ReadAll(logs_[n]);
    return log ? static_cast<size_t>(std::count(log->begin(), log->end(), '\n')) : 0;
  }
  blockchain::RegionalSources Sources(const std::vector<std::string>& lists,
                                      const std::string& md5) {
    // With the system store off, the test's CA is the sole trust anchor.
    return blockchain::RegionalSources{
        .md5 = md5, .lists = lists, .systemStore = false, .extraCAs = *brova::ReadAll(ca_)};
  }

  testutil::Tool openssl_{"", "", ""}, python_{"", "", ""};
  testutil::TempDir dir_{"vimo-cnip"};
  std::string ca_;
  std::vector<std::string> roots_, logs_;
  std::vector<std::unique_ptr<testutil::ChildProcess>> servers_;
};

// Two paths on one server stand for two sources, so a test can take one down without the other.
constexpr std::string_view kList = "stats/apnic/delegated-apnic-latest";
constexpr std::string_view kMirror = "pub/stats/apnic/delegated-apnic-latest";

TEST_F(Https, CertificatesAndHostsAreChecked) {
  const std::string otherCA = MakeCA("other");
  // Three servers with one fault at most: "good" has none, "foreign" has the right address but a
  // CA that is not trusted, and "named" has the trusted CA but a certificate for a host name
  // instead of 127.0.0.1.
  const std::string good = Serve(MakeCert("good", ca_, "IP:127.0.0.1"));
  const std::string foreign = Serve(MakeCert("foreign", otherCA, "IP:127.0.0.1"));
  const std::string named = Serve(MakeCert("named", ca_, "DNS:registry.example"));
  // All three serve the same file, so a failure cannot come from a missing one.
  for (size_t n = 0; n < 3; ++n) Put(n, "f", "body");
  const blockchain::RegionalSources trust = Sources({}, "");
  struct Case {
    std::string port;
    std::string got;  // "" for a failure
  };
  for (const Case& c : std::vector<Case>{{good, "body"}, {foreign, ""}, {named, ""}}) {
    brova::Result<std::string> r =
        service::cnGet(trust, "https://127.0.0.1:" + c.port + "/f", 1024, seconds(20));
    if (c.got.empty()) {
      EXPECT_FALSE(r) << c.port;
      if (!r) {
        // Both faults end the call in the handshake, before a request is sent.
        EXPECT_NE(r.error().Message().find("TLS handshake"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.got);
    }
  }
  // Only the trust anchors given count; the body is cut at the limit; another status is its line.
  blockchain::RegionalSources systemOnly = trust;
  // The good server again, with the trust swapped: its CA is not in the system's store, so the
  // call must fail.
  systemOnly.extraCAs.clear();
  systemOnly.systemStore = true;
  EXPECT_FALSE(service::cnGet(systemOnly, "https://127.0.0.1:" + good + "/f", 1024, seconds(20)));
  // The limit is 2 bytes, so "body" comes back as "bo": a body over the limit is a shortened
  // success and not an error.
  brova::Result<std::string> cut =
      service::cnGet(trust, "https://127.0.0.1:" + good + "/f", 2, seconds(20));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "bo");
  brova::Result<std::string> missing =
      service::cnGet(trust, "https://127.0.0.1:" + good + "/none", 1024, seconds(20));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "404 File not found");
}

// A registry that takes the connection and never answers holds a fetch until its limit,
// unless the service stops: then the fetch ends at once, failed.
TEST(RegionalFetch, EndsWhenTheServiceStops) {
  // Nothing accepts on this socket. The system completes the TCP connection from the listen
  // backlog, so the client connects and then waits in the handshake for bytes that do not come.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // The address was bound with port 0, so the system chose one; this reads it back for the URL.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f";
  brova::network::Event stop;
  std::thread stopper([&] {
    // The pause lets the fetch get as far as waiting in the handshake, so the stop has to
    // interrupt a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Set();
  });
  // The limit is far beyond the test's own time-out.
  brova::Result<std::string> r = service::cnGet(blockchain::RegionalSources{}, url, 1024,
                                                std::chrono::hours(1), &stop);
  // Joined ahead of the checks: a failed ASSERT returns, and destroying a thread that is still
  // joinable ends the program.
  stopper.join();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("TLS handshake"), std::string::npos) << r.error().Message();
}

TEST_F(Https, FetchTakesOnlyANewerWholeList) {
  Home home;
  Keys keys;
  const std::string port = Serve(MakeCert("good", ca_, "IP:127.0.0.1"));
  const std::string at = "https://127.0.0.1:" + port + "/";
  const std::string host = "127.0.0.1:" + port;
  // The first source, then a mirror; the checksum beside the first.
  service::Service::Options o = servicetest::Options(keys, /*full=*/false);
  // The request counts below hold while the calls of cnFetch in this test are the sole fetches, so
  // the service is a client without rounds.
  o.rounds = false;
  o.cnSources = Sources({at + std::string(kList), at + std::string(kMirror)},
                        at + std::string(kList) + ".md5");
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  service::RegionalList& cn = s->cnip;
  // Puts the same file at both sources. Without a checksum the old one is removed, as it would
  // otherwise still describe the previous file.
  const auto serve = [&](const std::string& file, bool withSum) {
    Put(0, std::string(kList), file);
    Put(0, std::string(kMirror), file);
    if (withSum) {
      Put(0, std::string(kList) + ".md5",
          "MD5 (delegated-apnic-latest) = " + service::md5Hex(file) + "\n");
    } else {
      Drop(0, std::string(kList) + ".md5");
    }
  };

  // The first list is taken and saved.
  LogLines log;
  // 8000 ranges set the mark for the later cases: a newer list needs at least nine tenths of the
  // current one, here 7200.
  const std::string first = Ranges("20250101", 8000);
  serve(first, true);
  brova::Result<bool> r = cn.cnFetch();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(log.Has("_CNIP_ 20250101 from " + host + ": 8000 IPv4, 1 IPv6")) << log.All();
  EXPECT_EQ(brova::ReadAll(home.state() + "/cnip.txt"), cn.current()->text);
  // One request for the checksum and one for the list; the mirror was not needed.
  EXPECT_EQ(Requests(0), 2u);

  // The checksum of the current list: no body is asked for.
  r = cn.cnFetch();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // One more request, the checksum. It matches the md5 of the list in use, so the fetch ends there
  // with false.
  EXPECT_EQ(Requests(0), 3u);

  // Without a checksum the same list is not newer, and that is no error.
  serve(first, false);
  // Now the list itself has to be fetched to find out that it is the one in use.
  r = cn.cnFetch();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);

  struct Case {
    std::string name;
    std::string file;
    bool withSum;
    std::string error;  // "" when the list is taken
    std::string servedSum = "";  // a checksum other than the file's
  };
  // One range short of the 7200 that would do.
  const std::string grown = Ranges("20250102", 7199);
  // The accepted list has to come last, because it replaces the current one that the other cases
  // are measured against. A refusal names each source with its reason, joined by "; ", so two
  // sources give the same reason twice.
  const std::vector<Case> cases = {
      {"the checksum names another file", Ranges("20250102", 8000), true,
       host + ": not APNIC's latest; " + host + ": not APNIC's latest",
       service::md5Hex("another")},
      {"shrunk", grown, false,
       host + ": 20250102 shrank to 7199 IPv4 ranges from 8000; " + host +
           ": 20250102 shrank to 7199 IPv4 ranges from 8000"},
      {"not a registry file", "<html></html>", false,
       host + ": not an APNIC delegated file; " + host + ": not an APNIC delegated file"},
      {"nine tenths are enough", Ranges("20250102", 7200), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // serve writes the file's true checksum, and the other one is put over it afterwards; the
    // reverse order would undo the mismatch.
    serve(c.file, c.withSum);
    if (!c.servedSum.empty()) {
      // The checksum file as served, the body's mismatch meant.
      Put(0, std::string(kList) + ".md5", "MD5 (delegated-apnic-latest) = " + c.servedSum);
    }
    const std::string before = cn.current()->hash;
    r = cn.cnFetch();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(*r);
      EXPECT_NE(cn.current()->hash, before);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // A refused fetch keeps the list in use, not merely its version.
      EXPECT_EQ(cn.current()->hash, before);
    }
  }
  EXPECT_EQ(cn.current()->v4.size(), 7200u);

  // The first source down: the mirror is taken.
  Drop(0, std::string(kList));
  // serve fills both places again, so the first source is dropped once more after it.
  serve(Ranges("20250103", 7200), false);
  Drop(0, std::string(kList));
  r = cn.cnFetch();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(cn.current()->ver, "20250103");
  // Every source down: the reasons, joined.
  Drop(0, std::string(kMirror));
  r = cn.cnFetch();
  ASSERT_FALSE(r);
  // The checksum is missing as well, but it is not among the reasons: the lists' two sources are
  // what counts.
  EXPECT_EQ(r.error().Message(), host + ": 404 File not found; " + host + ": 404 File not found");

  // A list that cannot be saved is still used.
  std::filesystem::create_directory(home.state() + "/cnip.txt.tmp");
  // The folder stands where the temporary file would be written, so opening that file fails
  // whatever rights the user has.
  serve(Ranges("20250104", 7200), false);
  r = cn.cnFetch();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(cn.current()->ver, "20250104");
  EXPECT_TRUE(log.Has("_CNIP_ 20250104 not saved: open " + home.state() + "/cnip.txt.tmp: "))
      << log.All();
  // The file still holds an earlier list, while the service already works with the new one.
  EXPECT_NE(brova::ReadAll(home.state() + "/cnip.txt"), cn.current()->text);
  s->Stop();
}

// ---- Usability, the refresh task and cards ----

// A card of `ver` from a service holding a list of that version (`salt` changes its hash).
std::string CardOf(service::Service& from, std::string_view ver, int ranges = 1,
                   std::string_view salt = "") {
  std::vector<std::string> r;
  for (int i = 0; i < ranges; ++i) r.push_back(V4("CN", brova::Sprintf("1.0.%d.0", 2 * i), 256));
  if (!salt.empty()) r.push_back(V6("2001:250::", 35));
  // This replaces the list of `from`, and the card describes whatever that service holds at the
  // moment. A caller that cares about its own list has to install it again afterwards.
  from.cnip.install(*service::parseAPNIC(Registry(ver, r)));
  return brova::json::Encode(*from.cnip.makeCNCard());
}
// A view without a copy: the string has to outlive it.
brova::ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(RegionalCards, ComparedWithThisNodesList) {
  Home home;
  Keys keys, peerKeys;
  brova::TestClock clock;  // 2025-01-01
  auto s = servicetest::BuildQuiet(keys, false, &clock);
  auto peer = servicetest::BuildQuiet(peerKeys, false, &clock);
  ASSERT_TRUE(s && peer);
  const std::string pk = peer->NodeID(), who = utils::Short(pk);
  const std::string own = "20250101";
  struct Case {
    std::string name;
    std::string ownVer;  // "" for no list here
    std::string card;
    std::string msg;
    bool newer;
  };
  // The version is swapped after signing for one of the same length, so the JSON stays well formed
  // while the signature no longer fits the content.
  std::string forged = CardOf(*peer, "20250101");
  forged.replace(forged.find("20250101"), 8, "20250109");
  // Dates are measured against 20250101: 20241225 is exactly seven days earlier and passes,
  // 20241224 is eight and is reported. A card that cannot be read, or that another node made,
  // gives no message at all. For "the same list" both sides parse the same registry text, so their
  // hashes agree.
  const std::vector<Case> cases = {
      {"not JSON", own, "{", "", false},
      {"another peer's card", own, CardOf(*s, "20250105"), "", false},
      {"a signature over another version", own, forged, who + ": card not signed by it", false},
      {"no list here", "", CardOf(*peer, "20250101"), who + " has 20250101; this node none", true},
      {"newer", own, CardOf(*peer, "20250102"),
       who + " has 20250102, newer than this node's 20250101", true},
      {"same version, another list", own, CardOf(*peer, "20250101", 3, "x"),
       who + ": 20250101 differs from this node's (3 IPv4 ranges, here 1)", false},
      {"the same list", own, CardOf(*peer, "20250101"), "", false},
      {"older, within a week", own, CardOf(*peer, "20241225"), "", false},
      {"older than a week", own, CardOf(*peer, "20241224"),
       who + ": its 20241224 is over a week old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed anew for each case. Building the table also put a list of version 20250105 into
    // this very service, through the card that CardOf made from it.
    s->cnip.install(c.ownVer.empty() ? nullptr
                                     : *service::parseAPNIC(Registry(c.ownVer, {V4("CN", "1.0.0.0", 256)})));
    // pk is the node the card is supposed to come from; the card's maker is checked against it.
    const service::RegionalList::Verdict v = s->cnip.cnCompare(pk, View(c.card));
    EXPECT_EQ(v.msg, c.msg);
    EXPECT_EQ(v.newer, c.newer);
  }
}

TEST(RegionalUsable, AWeekByTheNetworkClock) {
  Home home;
  Keys keys;
  brova::TestClock clock;  // 2025-01-01, the list's date
  LogLines log;
  // A full server's refresh runs at start; with no source it finds nothing.
  auto s = servicetest::BuildQuiet(keys, true, &clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE(nettest::Eventually([&] {
    return log.Has("_CNIP_ no usable list (none): no address taken as mainland China");
  })) << log.All();
  // Without a list every address is answered with false, even one the list below contains.
  EXPECT_FALSE(s->cnip.inCN("1.0.0.1"));
  s->cnip.install(*service::parseAPNIC(Registry("20250101", {V4("CN", "1.0.0.0", 256)})));
  struct Case {
    std::chrono::seconds after;
    bool usable;
  };
  // A week is 7 × 86,400 = 604,800 s. At exactly that age the list is still usable, one second
  // later it is not.
  for (const Case& c : std::vector<Case>{{seconds(0), true}, {seconds(604800), true},
                                         {seconds(604801), false}}) {
    // Set from the fixed start each time, so the offsets do not add up. The last one leaves the
    // clock past the week, which the refresh below relies on.
    clock.SetWall(brova::TestClock::kDefaultStart + c.after);
    EXPECT_EQ(s->cnip.cnUsable(), c.usable) << c.after.count();
  }
  // The list still answers; the gate does not ask it.
  EXPECT_TRUE(s->cnip.inCN("1.0.0.1"));
  s->cnip.refresh();
  EXPECT_TRUE(log.Has(
      "_CNIP_ no usable list (20250101, over a week old): no address taken as mainland China"))
      << log.All();
  s->Stop();
}


TEST_F(Https, NewerCardsFetchEarlyOncePerGap) {
  Home home;
  Keys keys;
  brova::TestClock clock;
  const std::string port = Serve(MakeCert("good", ca_, "IP:127.0.0.1"));
  const std::string at = "https://127.0.0.1:" + port + "/";
  // No checksum file is served, so each fetch costs two requests: the checksum's 404 and the list.
  Put(0, std::string(kList), Ranges("20250101", 3));
  LogLines log;
  // A wake-up left by another test would be a fetch of its own.
  service::programRegistries().cnWake.TakeFor(std::chrono::seconds(0));
  service::Service::Options o = servicetest::Options(keys, /*full=*/true, &clock);
  o.rounds = false;
  o.cnSources = Sources({at + std::string(kList)}, at + std::string(kList) + ".md5");
  auto s = servicetest::Build(std::move(o));
  ASSERT_TRUE(s);
  // At start: the checksum (missing) and the list.
  ASSERT_TRUE(nettest::Eventually([&] { return log.Has("_CNIP_ 20250101 from "); }))
      << log.All();
  // Requests are counted once the first fetch is complete, so that the later count shows the
  // second fetch alone.
  ASSERT_TRUE(nettest::Eventually([&] { return Requests(0) == 2; })) << Requests(0);
  // Two nudges within the gap of the fetch's start: no fetch.
  clock.Advance(service::timing::Of(service::timing::kRegionalNudgeGap) - seconds(1));
  // The test clock stands still on its own, so the time since the first fetch is exactly the gap
  // less one second. Both nudges must leave no wake-up behind, or the task would fetch at once.
  s->cnip.cnNudge();
  s->cnip.cnNudge();
  EXPECT_FALSE(service::programRegistries().cnWake.Pending());
  // One after it: the task fetches again.
  clock.Advance(seconds(1));
  // Now the full gap has passed, and the limit itself already counts as enough.
  s->cnip.cnNudge();
  // Two more requests: with the checksum still missing, the list is asked for again although it
  // has not changed.
  EXPECT_TRUE(nettest::Eventually([&] { return Requests(0) == 4; })) << Requests(0);
  s->Stop();
}


TEST(RegionalCards, PushedOnTheHeldSessions) {
  Home home;
  Keys aKeys, bKeys;
  LogLines log;
  auto a = servicetest::BuildQuiet(aKeys, true);
  auto b = servicetest::BuildQuiet(bKeys, true);
  ASSERT_TRUE(a && b);
  // a dials b's own sync server with a's keys and names b as the node it expects there.
  brova::Result<service::SessionPtr> sess =
      service::net::Dial(a->NodeID(), b->tcp.addresses().at(0), seconds(5), b->NodeID(),
                         service::sessionKeys(*a));
  ASSERT_TRUE(sess) << sess.error().Message();
  {
    // A push goes out on the sessions held in colSess, so the dialled one is entered by hand,
    // under the mutex that guards the map.
    std::lock_guard lock(a->colSessMu);
    a->colSess[b->NodeID()] = *sess;
  }
  // Without a list there is no card (sent here on this task: a push sends on tasks of its
  // own, which may run after the list below is in).
  a->cnip.sendCNCard(*sess);
  // From here on a has a list and so a card to push; b still has none, which is what its verdict
  // says.
  a->cnip.install(*service::parseAPNIC(Registry("20250101", {V4("CN", "1.0.0.0", 256)})));
  a->cnip.pushCNCard();
  const std::string line = "_CNIP_ " + utils::Short(a->NodeID()) + " has 20250101; this node none";
  // The line comes from b. The log gathers the lines of both services, so the node named in it
  // tells whose card was compared.
  ASSERT_TRUE(nettest::Eventually([&] { return log.Has(line); })) << log.All();
  // Exactly one verdict: the send before the list was installed put nothing on the session, and
  // the push did so once.
  EXPECT_EQ(log.With("_CNIP_ " + utils::Short(a->NodeID())).size(), 1u) << log.All();
  (*sess)->Close();
  a->Stop();
  b->Stop();
}

}  // namespace
