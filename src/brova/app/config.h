// The node configuration file (private.toml): the node's own keys, addresses and
// per-service key pairs. It holds private keys, so it is written for its owner only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "brova/app/certificate_url.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/network/address.h"
#include "brova/network/server_identity.h"

namespace brova::app {

// Key groups and keys in hex of their binary form.
struct ServiceConfig {
  std::string Suite;
  std::string Public;
  std::string Private;

  BROVA_RECORD(ServiceConfig, "app.ServiceConfig", BROVA_FIELD(Suite), BROVA_FIELD(Public),
               BROVA_FIELD(Private));
};

struct KestrumConfig {
  std::string Suite;  // "Ed25519" when missing
  std::string Public;
  std::map<std::string, ServiceConfig> Services;
  std::string Private;
  network::Address Address;
  // Empty: every interface, at the port of Address.
  std::string ListenAddress;
  std::string Description;
  // Base URL of the WebSocket interface.
  std::string URL;
  CertificateURL WebSocketTLSCertificate;
  CertificateURL WebSocketTLSCertificateKey;

  BROVA_RECORD(KestrumConfig, "app.KestrumConfig", BROVA_FIELD(Suite), BROVA_FIELD(Public),
               BROVA_FIELD(Services), BROVA_FIELD(Private), BROVA_FIELD(Address),
               BROVA_FIELD(ListenAddress), BROVA_FIELD(Description), BROVA_FIELD(URL),
               BROVA_FIELD(WebSocketTLSCertificate), BROVA_FIELD(WebSocketTLSCertificateKey));

  // Writes the file crash-safely with mode 0600 (whatever mode an existing file had):
  // two comment lines, then the TOML. "opening config file: %v", "toml encoding: %v".
  Error Save(const std::string& file) const;

  // The node's identity with its private key and its service key pairs. Service entries
  // that do not read are left out (logged at level 2); an entry whose suite is not the one
  // its service is registered with is an error.
  Result<network::ServerIdentity> GetServerIdentity() const;
};

// Reads a node configuration file; "toml decoding: %v" on failure.
Result<KestrumConfig> LoadKestrum(const std::string& file);

// A new key pair for every registered service that has a key group, in registration order
// (logged at the Info level, the public key included).
std::map<std::string, ServiceConfig> GenerateServiceKeyPairs();

}  // namespace brova::app
