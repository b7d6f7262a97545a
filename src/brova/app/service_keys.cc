/*
 * Builds service identities from key entries by asking the service registry which suite each
 * service needs. FromEntry produces one identity or an error, and its fatal flag tells
 * ServiceIdentities whether to skip the entry or give up.
 */
#include "brova/app/service_keys.h"

#include "brova/app/hex_keys.h"
#include "brova/base/format.h"
#include "brova/log/log.h"
#include "brova/overlay/service_registry.h"

namespace brova::app {
namespace {

// The identity of one entry; `fatal` is set for a suite mismatch, which is not skipped.
Result<network::ServiceIdentity> FromEntry(const ServiceKeyEntry& e, bool& fatal) {
  std::shared_ptr<const Suite> suite = ServiceFactory().Suite(e.name);
  if (suite == nullptr) {
    return Fail(Errorf("Service `%s` has not been registered with a suite", e.name));
  }
  // The names must be equal before any key is read, since both keys are parsed with the registered
  // suite below.
  if (suite->Name() != e.suite) {
    fatal = true;
    return Fail(Errorf("Using suite `%s` but `%s` is required for the `%s` service", e.suite,
                       suite->Name(), e.name));
  }
  // Stays null for entries without a private part; an entry that should have one but has no text
  // gets the suite's zero scalar instead.
  std::shared_ptr<Scalar> private_key;
  if (e.with_private) {
    if (e.private_hex.empty()) {
      private_key = suite->ZeroScalar();
    } else {
      Result<std::shared_ptr<Scalar>> s = ReadHexScalar(*suite, e.private_hex);
      if (!s) return Fail(Errorf("parsing `%s` private key: %s", e.name, s.error()));
      private_key = *s;
    }
  }
  Result<std::shared_ptr<Point>> p = ReadHexPoint(*suite, e.public_hex);
  if (!p) return Fail(Errorf("parsing `%s` public key: %s", e.name, p.error()));
  return network::NewServiceIdentity(e.name, *suite, *p, private_key);
}

}  // namespace

Result<std::vector<network::ServiceIdentity>> ServiceIdentities(
    const std::vector<ServiceKeyEntry>& entries) {
  std::vector<network::ServiceIdentity> out;
  for (const ServiceKeyEntry& e : entries) {
    // Reset for each entry, so only the entry at hand can end the call.
    bool fatal = false;
    Result<network::ServiceIdentity> si = FromEntry(e, fatal);
    if (si) {
      out.push_back(std::move(*si));
      continue;
    }
    // Identities already collected are discarded here; the caller gets either a list or the error.
    if (fatal) return Fail(si.error());
    log::Lvl2(Sprintf("Service `%s` not registered. Ignoring the key pair.", e.name));
  }
  return out;
}

}  // namespace brova::app
