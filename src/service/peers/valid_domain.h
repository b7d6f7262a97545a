// The rule a full server's own domain name (-dn) and the seed lists' host names follow.
//
// A pure function, safe from any task.
#pragma once

#include <string_view>

namespace service {

// True for a domain name: at most 253 bytes, not an IP address, at least one '.', and every
// label between dots 1 to 63 bytes of ASCII letters, digits and '-', neither beginning nor
// ending with '-'. The empty text is no domain name.
bool ValidDomain(std::string_view name);
// ValidDomain without its test against IP addresses ("1.2.3.4" passes): for a reader that
// takes addresses too and has tested for one already, or will.
bool DomainSyntax(std::string_view name);
// ValidDomain, also true for the empty text: a row without a domain.
bool validDomain(std::string_view name);

}  // namespace service
