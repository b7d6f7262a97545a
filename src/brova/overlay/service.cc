/*
 * Derives a service's ID from its name and turns IDs into text, leaving both jobs to the UUID
 * type.
 */
#include "brova/overlay/service.h"

#include "brova/base/uuid.h"

namespace brova {

std::string ServiceID::String() const { return UUID(*this).String(); }

bool ServiceID::IsNil() const { return *this == NilServiceID; }

ServiceID ServiceIDOf(std::string_view name) {
  ServiceID id;
  static_cast<std::array<uint8_t, 16>&>(id) = UUID::NewV5(kNamespaceURL, name).bytes();
  return id;
}

}  // namespace brova
