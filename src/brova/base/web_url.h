// The few URL rules the client API needs: splitting an absolute URL into its parts, and
// percent-decoding a path.
#pragma once

#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace brova {

struct WebURL {
  std::string scheme;    // lower-case; empty for a relative reference
  std::string host;      // host and port as written ("[::1]:80")
  std::string hostname;  // without brackets or port
  std::string port;      // "" when the URL names none
  std::string path;      // as written, "" when absent
  std::string rest;      // "?query" and "#fragment" as written

  // scheme "://" host path rest, the URL's own form.
  std::string String() const;
};

// Parses a URL reference; "parse %q: %s" for text that is not one.
Result<WebURL> ParseURL(std::string_view text);

// %XX sequences to bytes; a broken sequence is kept as it stands.
std::string PercentDecode(std::string_view text);

}  // namespace brova
