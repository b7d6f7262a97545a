/*
 * Calls made here record and log nothing, and leave the Service unchanged.
 */
#include "service/seen_counts.h"

#include "service/service.h"

namespace service {

void noteSeen(Service&, SeenKind, uint32_t, const std::string&, bool, const common::Hash&) {}
void logSeen(Service&, SeenKind, std::string_view, std::string_view, uint32_t, std::string_view) {}
void signedIn(Service&, std::string_view) {}
// The result is empty whatever number is passed.
std::string finalizedInLine(Service&, uint32_t) { return ""; }

}  // namespace service
