#include "brova/base/web_url.h"

#include <cctype>

#include "brova/base/format.h"

namespace brova {

namespace {

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string WebURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || !scheme.empty()) out += "//" + host;
  return out + path + rest;
}

Result<WebURL> ParseURL(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parse %q: %s", text, why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return bad("net/url: invalid control character in URL");
    }
  }
  WebURL url;
  std::string_view rest = text;
  if (const size_t fragment = rest.find_first_of("?#"); fragment != std::string_view::npos) {
    url.rest = std::string(rest.substr(fragment));
    rest = rest.substr(0, fragment);
  }
  // A scheme is letters, digits and "+-." before the first ":", beginning with a letter.
  size_t i = 0;
  while (i < rest.size() && SchemeChar(rest[i], i == 0)) ++i;
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    url.scheme = std::string(rest.substr(0, i));
    for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return bad("missing protocol scheme");
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    url.host = std::string(authority);
    std::string_view hostname = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      hostname = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return bad("invalid port after host");
        port = after.substr(1);
      }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostname = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return bad(Sprintf("invalid port %q after host", Sprint(":", port)));
      }
    }
    url.hostname = std::string(hostname);
    url.port = std::string(port);
  } else if (url.scheme.empty()) {
    // A relative path may not hold a ":" in its first segment (it would read as a scheme).
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return bad("first path segment in URL cannot contain colon");
    }
  }
  url.path = std::string(rest);
  return url;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace brova
