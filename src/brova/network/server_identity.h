// How a framework node is known to others: its public key, the per-service keys it holds,
// the ID derived from its key, its address, a description and the URL of its WebSocket
// interface. Identities are values; once shared (router, rosters, envelopes) they are not
// changed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brova/base/fields.h"
#include "brova/base/suite.h"
#include "brova/network/address.h"
#include "brova/network/encoding.h"

namespace brova::network {

// 16 bytes: a version-5 UUID derived from the identity's public key.
struct ServerIdentityID : std::array<uint8_t, 16> {
  // The canonical UUID text.
  std::string String() const;
  bool Equal(const ServerIdentityID& other) const { return *this == other; }
  bool IsNil() const;

  friend bool operator==(const ServerIdentityID& a, const ServerIdentityID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) ==
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
  friend auto operator<=>(const ServerIdentityID& a, const ServerIdentityID& b) {
    return static_cast<const std::array<uint8_t, 16>&>(a) <=>
           static_cast<const std::array<uint8_t, 16>&>(b);
  }
};

// A key a node holds for one service.
struct ServiceIdentity {
  std::string Name;
  std::string Suite;  // the key group's name, e.g. "Ed25519"
  std::shared_ptr<Point> Public;

  BROVA_RECORD(ServiceIdentity, "network.ServiceIdentity", BROVA_FIELD(Name), BROVA_FIELD(Suite),
               BROVA_FIELD(Public), BROVA_PRIVATE(private_key));

  std::shared_ptr<Scalar> GetPrivate() const { return private_key_; }
  void SetPrivate(std::shared_ptr<Scalar> key) { private_key_ = std::move(key); }

 private:
  std::shared_ptr<Scalar> private_key_;  // never encoded
};

ServiceIdentity NewServiceIdentity(std::string name, const Suite& suite,
                                   std::shared_ptr<Point> public_key,
                                   std::shared_ptr<Scalar> private_key);

struct ServerIdentityToml;

struct ServerIdentity {
  std::shared_ptr<Point> Public;
  std::vector<ServiceIdentity> ServiceIdentities;
  ServerIdentityID ID{};
  network::Address Address;
  std::string Description;
  // The base URL of the node's WebSocket interface; empty means derived from the address.
  std::string URL;

  BROVA_RECORD(ServerIdentity, "network.ServerIdentity", BROVA_FIELD(Public),
               BROVA_FIELD(ServiceIdentities), BROVA_FIELD(ID), BROVA_FIELD(Address),
               BROVA_FIELD(Description), BROVA_PRIVATE(private_key),
               BROVA_FIELD(URL, "", ::brova::kOpt));

  // The ID derived from Public (16 zero bytes without a key). The router files connections
  // under this, never under the ID a peer puts into its record.
  ServerIdentityID GetID() const;
  // Both have a key and the keys are equal points; the addresses play no part.
  bool Equal(const ServerIdentity& other) const;
  // The identity's address.
  std::string String() const { return Address; }

  std::shared_ptr<Scalar> GetPrivate() const { return private_key_; }
  void SetPrivate(std::shared_ptr<Scalar> key) { private_key_ = std::move(key); }

  // The key of the first service identity of that name, else the identity's own.
  std::shared_ptr<Point> ServicePublic(std::string_view name) const;
  std::shared_ptr<Scalar> ServicePrivate(std::string_view name) const;
  bool HasServiceKeyPair(std::string_view name) const;
  bool HasServicePublic(std::string_view name) const;

  // The TOML form: the key as lower-case hex of its encoding, and the address.
  ServerIdentityToml Toml(const brova::Suite& suite) const;

 private:
  std::shared_ptr<Scalar> private_key_;  // never encoded or written
};

// An identity with that key and address, and its ID computed from the key.
ServerIdentity NewServerIdentity(std::shared_ptr<Point> public_key, network::Address address);

// The identity as node configuration files hold it.
struct ServerIdentityToml {
  std::string Public;  // lower-case hex of the key's encoding
  network::Address Address;

  BROVA_RECORD(ServerIdentityToml, "network.ServerIdentityToml", BROVA_FIELD(Public),
               BROVA_FIELD(Address));

  // A new identity with the key read in `suite` and the address; ID and the other fields
  // stay empty. A key that does not read leaves Public absent (and writes an Error line).
  network::ServerIdentity ServerIdentity(const brova::Suite& suite) const;
};

// The message type of ServerIdentity, registered on first use (the network's start-up).
// Peers must use the same registration: the accepting side recognises the first message on
// a connection by this ID.
const MessageTypeID& ServerIdentityType();

}  // namespace brova::network
