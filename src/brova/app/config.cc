/*
 * Loads and saves a node's TOML configuration, builds the server identity from it, and generates
 * key pairs for registered services. Keys stay hex text in the configuration; GetServerIdentity
 * parses them into scalars and points of the named suite, then adds the service identities and the
 * WebSocket URL. Each step that fails returns its error at once, so a caller never gets a partly
 * filled identity.
 */
#include "brova/app/config.h"

#include <charconv>

#include "brova/app/file_io.h"
#include "brova/app/hex_keys.h"
#include "brova/app/service_keys.h"
#include "brova/app/toml_codec.h"
#include "brova/base/atomic_file.h"
#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/overlay/service_registry.h"

namespace brova::app {
namespace {

constexpr uint32_t kOwnerOnly = 0600;

std::vector<ServiceKeyEntry> Entries(const std::map<std::string, ServiceConfig>& services) {
  std::vector<ServiceKeyEntry> entries;
  for (const auto& [name, c] : services) {
    entries.push_back(ServiceKeyEntry{name, c.Suite, c.Public, c.Private, true});
  }
  return entries;
}

// The WebSocket URL: with a TLS key, the secure scheme; without a URL, the address's host
// at the port after the node's own.
Result<std::string> WebSocketURL(const KestrumConfig& c) {
  // Without a TLS key the URL goes out unchanged, even when it is empty.
  if (c.WebSocketTLSCertificateKey.empty()) return c.URL;
  constexpr std::string_view kPlain = "http://";
  if (!c.URL.empty()) {
    if (c.URL.starts_with(kPlain)) return "https://" + c.URL.substr(kPlain.size());
    return c.URL;
  }
  const std::string port = c.Address.Port();
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end check is what
  // refuses "77x". Port "7770" passes and yields 7771 below.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    return Fail(Errorf("port conversion: %w", Errorf("parsing %q: invalid syntax", port)));
  }
  // Brackets keep an IPv6 host apart from the port.
  return "https://" + network::JoinHostPort(c.Address.Host(), std::to_string(value + 1));
}

struct KeyPairText {
  std::string private_hex;
  std::string public_hex;
};

KeyPairText NewKeyPair(const Suite& suite) {
  log::Infof("Creating private and public keys for suite %v.", suite.Name());
  std::shared_ptr<Scalar> private_key;
  // A Bn256Suite makes its private key with its own generator; other suites draw a random scalar.
  if (const auto* bn = dynamic_cast<const Bn256Suite*>(&suite)) {
    private_key = std::make_shared<Bn256Scalar>(*bn->NewKeyPair().Private);
  } else {
    // A zero scalar is no key; the secure source makes one practically never.
    do {
      private_key = suite.RandomScalar();
    } while (private_key->IsZero());
  }
  // Both branches meet here: the public half is derived from the very scalar that is written out,
  // so the two texts belong together. Only the public one is logged.
  std::shared_ptr<Point> public_key = suite.BasePoint()->Mul(*private_key);
  KeyPairText pair{ToHex(*private_key), ToHex(*public_key)};
  log::Info("Public key:", pair.public_hex);
  return pair;
}

}  // namespace

Result<KestrumConfig> LoadKestrum(const std::string& file) {
  Result<Bytes> data = ReadFile(file);
  if (!data) return Fail(Errorf("toml decoding: %w", data.error()));
  // The view borrows the bytes of data, which therefore has to outlive the decoding.
  Result<KestrumConfig> c = DecodeToml<KestrumConfig>(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!c) return Fail(Errorf("toml decoding: %w", c.error()));
  // The default is filled in on loading only. A KestrumConfig built in code must set Suite itself
  // before GetServerIdentity looks it up.
  if (c->Suite.empty()) c->Suite = std::string(kEd25519SuiteName);
  return c;
}

Error KestrumConfig::Save(const std::string& file) const {
  Result<std::string> body = EncodeToml(*this);
  if (!body) return Errorf("toml encoding: %w", body.error());
  // Both lines start with "#", a TOML comment, so LoadKestrum can read the saved file back.
  std::string text =
      "# This file contains your private key.\n"
      "# Do not give it away lightly!\n";
  text += *body;
  // Written to a temporary file and renamed: a crash never leaves half a key file, and the
  // new file has the owner-only mode even where an old one was readable by others.
  if (Error err = brova::WriteFileAtomic(file, text, kOwnerOnly)) {
    return Errorf("opening config file: %w", err);
  }
  return Error();
}

Result<network::ServerIdentity> KestrumConfig::GetServerIdentity() const {
  // Inside this struct Suite names the string member, so the type needs its full ::brova:: path.
  // The suite comes first because both keys are decoded with it.
  Result<std::shared_ptr<const ::brova::Suite>> suite = FindSuite(Suite);
  if (!suite) return Fail(suite.error());
  Result<std::shared_ptr<Scalar>> private_key = ReadHexScalar(**suite, Private);
  if (!private_key) return Fail(Errorf("parsing private key: %w", private_key.error()));
  Result<std::shared_ptr<Point>> public_key = ReadHexPoint(**suite, Public);
  if (!public_key) return Fail(Errorf("parsing public key: %w", public_key.error()));

  network::ServerIdentity si = network::NewServerIdentity(*public_key, Address);
  si.SetPrivate(*private_key);
  si.Description = Description;
  Result<std::vector<network::ServiceIdentity>> services = ServiceIdentities(Entries(Services));
  if (!services) return Fail(services.error());
  si.ServiceIdentities = std::move(*services);
  Result<std::string> url = WebSocketURL(*this);
  if (!url) return Fail(url.error());
  si.URL = std::move(*url);
  return si;
}

std::map<std::string, ServiceConfig> GenerateServiceKeyPairs() {
  std::map<std::string, ServiceConfig> out;
  for (const std::string& name : ServiceFactory().RegisteredServiceNames()) {
    std::shared_ptr<const ::brova::Suite> suite = ServiceFactory().Suite(name);
    // A service registered without a suite has no keys of its own and gets no entry.
    if (suite == nullptr) continue;
    KeyPairText pair = NewKeyPair(*suite);
    // The map sorts by name, so the result does not keep the order in which the keys were made.
    out[name] = ServiceConfig{std::string(suite->Name()), pair.public_hex, pair.private_hex};
  }
  return out;
}

}  // namespace brova::app
