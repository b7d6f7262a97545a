/*
 * Derives a node's framework identity from its DID, the public key of its kNodeService entry, and
 * builds servers, key texts and groups around it. IdentityEncoding hashes the DID to a curve
 * point. ServerIdentityOf uses that point for the node itself, and ReadGroup fills it in as the
 * public key of each listed server, so both paths must yield the same bytes or a node would not
 * match its roster entry.
 */
#include "api/identity.h"

#include <array>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "api/blake2xb.h"
#include "api/did_text.h"
#include "api/ed25519_cofactor.h"
#include "api/toml_lines.h"
#include "brova/app/file_io.h"
#include "brova/app/hex_keys.h"
#include "brova/app/toml_codec.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/base/hex.h"

namespace api {
namespace {

namespace app = brova::app;
using brova::Error;
using brova::Fail;
using brova::Result;

// Part of the hashed input: changing one character moves every DID to another point, and nodes
// using different prefixes would disagree on identities.
constexpr std::string_view kSeedPrefix = "vimo brova identity ";
constexpr EdEncoding kNeutral = {1};

}  // namespace

EdEncoding IdentityEncoding(std::string_view did) {
  // Lowering makes both spellings of a DID give one point. The prefix has 20 bytes, so a DID of 64
  // characters makes a seed of 84: 64 are the key and 20 the first input.
  const std::string seed = std::string(kSeedPrefix) + LowerDID(did);
  Blake2Xb xof(brova::ByteView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  EdEncoding candidate, product;
  // Each try succeeds with a probability of about one half; the stream never ends.
  for (;;) {
    xof.Read(candidate);
    // The order of the tests matters, as a refused candidate leaves product unwritten. A neutral
    // product comes from a point whose order divides 8; accepting it would give unrelated DIDs the
    // same identity. A retry goes on with the next 32 bytes of the stream.
    if (TimesCofactor(candidate, product) && product != kNeutral) return product;
  }
}

std::shared_ptr<brova::Point> IdentityPoint(std::string_view did) {
  auto point = std::make_shared<brova::Ed25519Point>();
  // 8·P lies in the prime-order subgroup, which is all the framework's decoder takes.
  if (brova::Error err = point->UnmarshalBinary(IdentityEncoding(did))) std::abort();
  return point;
}

Result<std::shared_ptr<const brova::Suite>> FindKeySuite(std::string_view name) {
  // The framework's registry knows Ed25519 by itself; the pairing suite joins it once.
  static std::once_flag once;
  // Registration has to come before the lookup; call_once keeps it to one run when several tasks
  // arrive together.
  std::call_once(once, [] { brova::RegisterSuite(brova::Bn256()); });
  return app::FindSuite(name);
}

std::string DIDOf(const std::map<std::string, app::ServiceConfig>& services) {
  auto it = services.find(std::string(kNodeService));
  // A missing entry and an entry with an empty key both give an empty text, which ServerIdentityOf
  // refuses.
  return it == services.end() ? std::string() : it->second.Public;
}

Result<brova::network::ServerIdentity> ServerIdentityOf(const app::KestrumConfig& conf) {
  const std::string did = DIDOf(conf.Services);
  if (did.empty()) return Fail(Error::New("no MorvekService key"));
  brova::network::ServerIdentity si = brova::network::NewServerIdentity(IdentityPoint(did), conf.Address);
  si.Description = conf.Description;
  si.URL = conf.URL;
  for (const auto& [name, entry] : conf.Services) {
    Result<std::shared_ptr<const brova::Suite>> suite = FindKeySuite(entry.Suite);
    if (!suite) return Fail(suite.error());
    Result<std::shared_ptr<brova::Point>> pub = app::ReadHexPoint(**suite, entry.Public);
    if (!pub) return Fail(pub.error());
    // An entry without a private key keeps the zero scalar, so a configuration that holds public
    // keys alone still yields an identity.
    std::shared_ptr<brova::Scalar> priv = (*suite)->ZeroScalar();
    if (!entry.Private.empty()) {
      Result<std::shared_ptr<brova::Scalar>> s = app::ReadHexScalar(**suite, entry.Private);
      if (!s) return Fail(s.error());
      priv = *s;
    }
    si.ServiceIdentities.push_back(
        brova::network::NewServiceIdentity(name, **suite, std::move(*pub), std::move(priv)));
  }
  return si;
}

Result<std::unique_ptr<brova::Server>> NewServer(const app::KestrumConfig& conf) {
  // This suite is for the server as a whole; service entries name their own, which
  // ServerIdentityOf looks up.
  Result<std::shared_ptr<const brova::Suite>> suite = FindKeySuite(conf.Suite);
  if (!suite) return Fail(suite.error());
  Result<brova::network::ServerIdentity> si = ServerIdentityOf(conf);
  if (!si) return Fail(si.error());
  auto identity = std::make_shared<const brova::network::ServerIdentity>(std::move(*si));
  return brova::Server::NewServerTCPWithListenAddrWithFull(identity, *suite, conf.ListenAddress,
                                                           false);
}

Result<std::string> KeyText(const app::KestrumConfig& conf) {
  TomlLines w;
  w.Text(0, "Suite", conf.Suite);
  w.Text(0, "Address", conf.Address);
  // Left out when empty, unlike Description. Top-level keys have to precede the Services header,
  // since TOML assigns keys after a header to that table.
  if (!conf.ListenAddress.empty()) w.Text(0, "ListenAddress", conf.ListenAddress);
  w.Text(0, "Description", conf.Description);
  if (!conf.URL.empty()) w.Text(0, "URL", conf.URL);
  w.Raw("\n");
  w.Header(0, {"Services"});
  for (const auto& [name, entry] : conf.Services) {
    w.Header(1, {"Services", name});
    w.Text(2, "Suite", entry.Suite);
    w.Text(2, "Public", entry.Public);
    // Makes this text a secret one; PublicText writes no private key and no listen address.
    w.Text(2, "Private", entry.Private);
  }
  return w.Take();
}

Result<std::string> PublicText(const app::KestrumConfig& conf) {
  TomlLines w;
  w.Header(0, {"servers"}, true);
  w.Text(1, "Address", conf.Address);
  w.Text(1, "Suite", conf.Suite);
  w.Text(1, "Description", conf.Description);
  w.Header(1, {"servers", "Services"});
  for (const auto& [name, entry] : conf.Services) {
    w.Header(2, {"servers", "Services", name});
    w.Text(3, "Public", entry.Public);
    w.Text(3, "Suite", entry.Suite);
  }
  return w.Take();
}

Result<app::Group> ReadGroup(std::string_view text) {
  Result<app::GroupToml> group = app::DecodeToml<app::GroupToml>(text);
  if (!group) return Fail(group.error());
  for (app::ServerToml& server : group->Servers) {
    auto it = server.Services.find(std::string(kNodeService));
    // One server without a usable key fails the whole group, so no member is silently dropped.
    if (it == server.Services.end() || it->second.Public.empty()) {
      return Fail(Error::New("a server with no MorvekService key"));
    }
    // Replaces whatever public key the text gave with the bytes that IdentityPoint decodes for the
    // same DID.
    server.Public = brova::HexEncode(IdentityEncoding(it->second.Public));
  }
  // The framework's reader takes text, so the completed records are encoded again before it builds
  // the group.
  Result<std::string> rewritten = app::EncodeToml(*group);
  if (!rewritten) return Fail(rewritten.error());
  return app::ReadGroupDescToml(std::string_view(*rewritten));
}

Result<app::Group> ReadGroup(std::istream& in) {
  // Stream-buffer iterators keep whitespace and line ends, which formatted reading would skip and
  // TOML needs.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::New("reading the group text failed"));
  return ReadGroup(std::string_view(text));
}

Result<app::Group> ReadGroupFile(const std::string& path) {
  Result<brova::Bytes> data = app::ReadFile(path);
  if (!data) return Fail(data.error());
  // The view borrows the bytes of data, which live until this call returns.
  return ReadGroup(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

}  // namespace api
