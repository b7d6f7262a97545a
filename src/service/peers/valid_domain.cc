/*
 * Walks a host name label by label between its dots. The stricter check adds a refusal of IP
 * literals to that walk, and the lenient one lets the empty text through first.
 */
#include "service/peers/valid_domain.h"

#include "brova/network/address.h"

namespace service {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!LabelChar(c)) return false;
  }
  return true;
}

}  // namespace

bool DomainSyntax(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (name.find('.') == std::string_view::npos) return false;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    // At the last label dot is npos, and substr cuts the oversized length to the rest. "a." leaves
    // an empty label after its dot and fails.
    if (!ValidLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidDomain(std::string_view name) {
  return DomainSyntax(name) && !brova::network::IsIPLiteral(name);
}

bool validDomain(std::string_view name) { return name.empty() || ValidDomain(name); }

}  // namespace service
