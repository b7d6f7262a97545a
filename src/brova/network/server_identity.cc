/*
 * Gives a node's identity its derived ID, its per-service keys and its conversion to and from the
 * TOML form. The public key is the root of it all: the ID is computed from it, equality compares
 * it alone, and services without an entry of their own fall back to it. ServerIdentityType
 * registers the identity as a message type, which the router's identity exchange depends on.
 */
#include "brova/network/server_identity.h"

#include <algorithm>
#include <utility>

#include "brova/base/hex.h"
#include "brova/base/uuid.h"
#include "brova/log/log.h"

namespace brova::network {
namespace {

// The first entry wins when a name occurs twice. The pointer refers into the list and is good only
// while the list is unchanged.
const ServiceIdentity* FindService(const std::vector<ServiceIdentity>& list,
                                   std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ServiceIdentity& s) { return s.Name == name; });
  return it == list.end() ? nullptr : &*it;
}

// Registered with the network package's other start-up steps, so that a process that only
// receives recognises identities too.
[[maybe_unused]] const MessageTypeID& kRegistered = ServerIdentityType();

}  // namespace

std::string ServerIdentityID::String() const { return UUID(*this).String(); }

// True for the ID that GetID returns when there is no public key.
bool ServerIdentityID::IsNil() const {
  return std::all_of(begin(), end(), [](uint8_t b) { return b == 0; });
}

ServiceIdentity NewServiceIdentity(std::string name, const Suite& suite,
                                   std::shared_ptr<Point> public_key,
                                   std::shared_ptr<Scalar> private_key) {
  ServiceIdentity s;
  s.Name = std::move(name);
  s.Suite = std::string(suite.Name());
  s.Public = std::move(public_key);
  s.SetPrivate(std::move(private_key));
  return s;
}

// A version 5 UUID is a hash of its name, so equal key strings give the same ID on every node. The
// address plays no part: a node that moves keeps its ID.
ServerIdentityID ServerIdentity::GetID() const {
  if (Public == nullptr) return ServerIdentityID{};
  std::string name(kNamespaceBase);
  name += "id/";
  name += Public->String();
  ServerIdentityID id;
  // Assigns the 16 bytes through the array base, leaving the ID type itself in place.
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV5(kNamespaceURL, name).bytes();
  return id;
}

// A missing key equals nothing: two identities without keys are unequal, even when they are the
// same object.
bool ServerIdentity::Equal(const ServerIdentity& other) const {
  return Public != nullptr && other.Public != nullptr && Public->Equal(*other.Public);
}

// Falls back to the node's own key only when the service is not listed. A listed service without a
// key yields null.
std::shared_ptr<Point> ServerIdentity::ServicePublic(std::string_view name) const {
  const ServiceIdentity* s = FindService(ServiceIdentities, name);
  return s != nullptr ? s->Public : Public;
}

std::shared_ptr<Scalar> ServerIdentity::ServicePrivate(std::string_view name) const {
  const ServiceIdentity* s = FindService(ServiceIdentities, name);
  return s != nullptr ? s->GetPrivate() : private_key_;
}

// No fallback here, so this can be false for a service whose lookup in ServicePrivate still
// returns the node's key.
bool ServerIdentity::HasServiceKeyPair(std::string_view name) const {
  const ServiceIdentity* s = FindService(ServiceIdentities, name);
  return s != nullptr && s->Public != nullptr && s->GetPrivate() != nullptr;
}

bool ServerIdentity::HasServicePublic(std::string_view name) const {
  const ServiceIdentity* s = FindService(ServiceIdentities, name);
  return s != nullptr && s->Public != nullptr;
}

// Without a public key the error is only logged, and the result carries the address alone.
ServerIdentityToml ServerIdentity::Toml(const brova::Suite&) const {
  ServerIdentityToml out;
  out.Address = Address;
  if (Public == nullptr) {
    log::Error("Error while writing public key:", Error::New("no public key"));
  } else {
    out.Public = HexEncode(Public->MarshalBinary());
  }
  return out;
}

ServerIdentity NewServerIdentity(std::shared_ptr<Point> public_key, network::Address address) {
  ServerIdentity si;
  si.Public = std::move(public_key);
  si.Address = std::move(address);
  // Comes after Public is set, because the ID is derived from it.
  si.ID = si.GetID();
  return si;
}

// Failures are logged, not returned: the caller gets an identity with the address and a null
// Public, and has to check for that.
network::ServerIdentity ServerIdentityToml::ServerIdentity(const brova::Suite& suite) const {
  network::ServerIdentity si;
  si.Address = Address;
  Result<Bytes> raw = HexDecode(Public);
  if (!raw) {
    log::Error("Error while reading public key:", raw.error());
    return si;
  }
  std::shared_ptr<Point> key = suite.NewPoint();
  if (Error e = key->UnmarshalBinary(*raw)) {
    log::Error("Error while reading public key:", e);
    return si;
  }
  // Set only once decoding has succeeded, so a half-read key never gets out.
  si.Public = std::move(key);
  return si;
}

const MessageTypeID& ServerIdentityType() {
  // Registers on the first call and once only; initialisation of a local static is thread-safe,
  // and it also works when another file's start-up code calls this first.
  static const MessageTypeID id = RegisterMessage<network::ServerIdentity>();
  return id;
}

}  // namespace brova::network
