// The node's framework identity and its key texts.
//
// A node is known by its DID, the public key of its "MorvekService" key pair on the pairing
// suite. The framework wants an Ed25519 point as the node's own key; IdentityPoint derives
// one from the DID, so every node computes the same framework identity for the same DID and
// no second key pair is needed. KeyText and PublicText write a key configuration as the
// private key file and the one-entry group file; ReadGroup reads a group file so that its
// entries carry the derived identities.
//
// Every function is safe from any task: they share only the suite registry, which has its
// own lock.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/ed25519_cofactor.h"
#include "brova/app/config.h"
#include "brova/app/group.h"
#include "brova/base/error.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/server.h"
#include "brova/base/suite.h"

namespace api {

// The service whose public key is the node's DID.
inline constexpr std::string_view kNodeService = "MorvekService";

// The Ed25519 point of a DID, the same for either letter case, and its 32-byte encoding.
std::shared_ptr<brova::Point> IdentityPoint(std::string_view did);
EdEncoding IdentityEncoding(std::string_view did);

// The key group of that name; the pairing suite is found by its name too ("BN256"). An
// empty name is "Ed25519". Errors as the framework's lookup gives them.
brova::Result<std::shared_ptr<const brova::Suite>> FindKeySuite(std::string_view name);

// The framework identity of a key configuration: the identity point of its DID at its
// address, with one service identity per service entry. "no MorvekService key" when the
// configuration has no DID; an unknown suite or a key that does not read gives that error.
brova::Result<brova::network::ServerIdentity> ServerIdentityOf(
    const brova::app::KestrumConfig& conf);

// The framework server of a key configuration, not started. Nothing is created when the
// suite or the identity fails.
brova::Result<std::unique_ptr<brova::Server>> NewServer(const brova::app::KestrumConfig& conf);

// The private key file of a configuration (never its top-level node key pair).
brova::Result<std::string> KeyText(const brova::app::KestrumConfig& conf);
// The group file of a configuration: one "[[servers]]" entry with the services' public keys.
brova::Result<std::string> PublicText(const brova::app::KestrumConfig& conf);

// A group text whose entries get the identity points of their DIDs, whatever `Public` they
// had; "a server with no MorvekService key" for an entry without a DID. A text with an empty
// "servers" array gives a group without roster.
brova::Result<brova::app::Group> ReadGroup(std::string_view text);
brova::Result<brova::app::Group> ReadGroup(std::istream& in);
brova::Result<brova::app::Group> ReadGroupFile(const std::string& path);

// The DID exactly as stored: the `Public` of the "MorvekService" entry, "" when none.
std::string DIDOf(const std::map<std::string, brova::app::ServiceConfig>& services);

}  // namespace api
