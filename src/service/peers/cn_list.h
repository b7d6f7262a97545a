// The regional address list: the IP blocks the Asia-Pacific registry delegates to mainland
// China, read from the registry's delegated-statistics file (parseAPNIC) or from the list's
// own text, cnip.txt (cnParse), and the lookup of one address in it.
//
// Thread safety: a CNList never changes once made; any task may read it. The functions are
// pure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/kinds.h"

namespace service {

// An IPv6 network: its address bytes and prefix length.
struct CNPrefix {
  std::array<uint8_t, 16> addr{};
  int len = 0;
};

struct CNList {
  std::string ver;   // the registry file's version date, YYYYMMDD
  brova::Time at;    // that date at midnight UTC
  std::string md5;   // lower-case hex MD5 of the registry file it was made from
  std::string hash;  // lower-case hex SHA-256 of text
  std::string text;  // exactly the bytes of cnip.txt
  // Merged IPv4 ranges (first, last), sorted by first and disjoint.
  std::vector<std::pair<uint32_t, uint32_t>> v4;
  std::vector<CNPrefix> v6;

  // True when ip (IPv4, IPv4-mapped IPv6 or IPv6 text) lies in the list.
  bool contains(std::string_view ip) const;
};
using CNListPtr = std::shared_ptr<const CNList>;

// The list of a registry file: "not an APNIC delegated file" without a version line or an
// IPv4 record of CN. Lines longer than 1 MiB end the reading with what was read.
brova::Result<CNListPtr> parseAPNIC(std::string_view file);
// The list of a cnip.txt text: "empty", "no version line", the version's date error,
// "no ranges".
brova::Result<CNListPtr> cnParse(std::string_view text);

// Lower-case hex digests, the bytes in order (as md5sum and sha256sum print them).
std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
brova::Bytes sha256Of(std::string_view data);

// The host part of an address for messages: without "https://" or "http://", cut at the
// first "/".
std::string cnHost(std::string_view url);

// The midnight UTC of a YYYYMMDD date; `parsing time "%s": ...` when it is not one.
brova::Result<brova::Time> cnDate(std::string_view ver);

}  // namespace service
