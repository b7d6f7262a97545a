/*
 * Turns the registry's statistics file, or the list's own text, into an immutable CNList and
 * answers whether an address lies in it. parseAPNIC does not build the list itself: it writes the
 * list's text and passes it to cnParse, so a list made from the registry equals one read back from
 * its saved text. Both paths merge the IPv4 ranges, and the binary search in contains depends on
 * that order. Records and list lines that cannot be read are skipped, while a missing version or a
 * list without IPv4 ranges fails the whole parse.
 */
#include "service/peers/cn_list.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "brova/base/hex.h"
#include "service/core/registries.h"

namespace service {
namespace {

namespace ip = boost::asio::ip;

constexpr size_t kMaxLine = 1 << 20;

brova::Bytes digestOf(const EVP_MD* md, std::string_view data) {
  brova::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  // The buffer starts at the largest digest size and is cut to the real one, 16 bytes for MD5 or
  // 32 for SHA-256.
  out.resize(n);
  return out;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f for each line (without its "\n"); a line longer than kMaxLine ends the reading.
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    f(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    // Empty fields are kept, so "a||b" gives three and the field positions of a record hold. At
    // the last field the count is larger than what remains, and substr stops at the end.
    out.push_back(s.substr(from, at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The number is in host byte order, so comparing numbers compares addresses; sorting, merging and
// the lookup rely on it.
std::optional<uint32_t> v4Of(std::string_view text) {
  boost::system::error_code ec;
  const ip::address_v4 a = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_uint();
}

// Takes only "address/length" with a length up to 128, the bound that keeps the byte indexing in
// contains within 16 bytes.
std::optional<ip::network_v6> v6NetOf(std::string_view text) {
  boost::system::error_code ec;
  const ip::network_v6 n = ip::make_network_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return n;
}

std::string dotted(uint32_t a) { return ip::address_v4(a).to_string(); }

// Sorted by first, then merged: a range touching or overlapping the previous one extends it.
std::vector<std::pair<uint32_t, uint32_t>> merged(std::vector<std::pair<uint32_t, uint32_t>> r) {
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [first, last] : r) {
    if (out.empty() || uint64_t{out.back().second} + 1 < first) {
      out.emplace_back(first, last);
    } else {
      // The maximum matters when a range lies inside the previous one: 10 to 50 followed by 20 to
      // 30 must still end at 50.
      out.back().second = std::max(out.back().second, last);
    }
  }
  return out;
}

}  // namespace

std::string md5Hex(std::string_view data) { return brova::HexEncode(digestOf(EVP_md5(), data)); }
brova::Bytes sha256Of(std::string_view data) { return digestOf(EVP_sha256(), data); }
std::string sha256Hex(std::string_view data) { return brova::HexEncode(sha256Of(data)); }

std::string cnHost(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(url.substr(0, url.find('/')));
}

brova::Result<brova::Time> cnDate(std::string_view ver) {
  const auto bad = [&](std::string_view why) {
    return brova::Fail(brova::Error::New("parsing time \"" + std::string(ver) + "\": " +
                                         std::string(why)));
  };
  // With exactly eight digits assured here, the three conversions below cannot fail and their
  // results go unchecked.
  if (ver.size() != 8 || !std::all_of(ver.begin(), ver.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("not a YYYYMMDD date");
  }
  int y = 0;
  unsigned m = 0, d = 0;
  std::from_chars(ver.data(), ver.data() + 4, y);
  std::from_chars(ver.data() + 4, ver.data() + 6, m);
  std::from_chars(ver.data() + 6, ver.data() + 8, d);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  // A time holds nanoseconds in 64 bits: years 1678 to 2261.
  if (y < 1678 || y > 2261) return bad("year out of range");
  // The month is tested before the whole date, since a bad month makes the whole date invalid too
  // and would be reported as a bad day. 20240230 passes this line and fails the next.
  if (!ymd.month().ok()) return bad("month out of range");
  if (!ymd.ok()) return bad("day out of range");
  return brova::Time(std::chrono::sys_days(ymd));
}

bool CNList::contains(std::string_view text) const {
  // Every inbound session asks: the address is read in place, without an allocation.
  char buf[INET6_ADDRSTRLEN + 1];
  // Text that would not fit with its closing zero byte is longer than any address inet_pton reads.
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> b{};
  bool v4addr = ::inet_pton(AF_INET, buf, b.data()) == 1;
  if (!v4addr) {
    if (::inet_pton(AF_INET6, buf, b.data()) != 1) return false;
    // An IPv4-mapped address (::ffff:a.b.c.d) is looked up among the ranges.
    static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), b.begin())) {
      std::memmove(b.data(), b.data() + 12, 4);
      v4addr = true;
    }
  }
  if (v4addr) {
    const uint32_t x = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    const auto it = std::lower_bound(v4.begin(), v4.end(), x,
                                     [](const auto& r, uint32_t v) { return r.second < v; });
    return it != v4.end() && it->first <= x;
  }
  for (const CNPrefix& p : v6) {
    // A /35 compares 4 whole bytes, then the top 3 bits of the fifth under the mask 0xe0. For a
    // /128 the rest is 0, so the byte after the last is never read.
    const int whole = p.len / 8, rest = p.len % 8;
    if (!std::equal(b.begin(), b.begin() + whole, p.addr.begin())) continue;
    if (rest != 0) {
      const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((b[whole] & mask) != (p.addr[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

brova::Result<CNListPtr> parseAPNIC(std::string_view file) {
  std::string ver;
  std::vector<std::pair<uint32_t, uint32_t>> v4;
  std::set<std::string> v6;
  eachLine(file, [&](std::string_view raw) {
    const std::vector<std::string_view> f = split(trim(raw), '|');
    // The file's version line begins "2|apnic|" and has the date as its third field; if several
    // match, the last one counts.
    if (f.size() > 2 && f[0] == "2" && f[1] == "apnic") {
      ver = std::string(f[2]);
      return;
    }
    if (f.size() < 7 || f[1] != "CN") return;
    if (f[2] == "ipv4") {
      const std::optional<uint32_t> first = v4Of(f[3]);
      uint64_t count = 0;
      const auto [p, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), count);
      if (!first || ec != std::errc() || p != f[4].data() + f[4].size() || count == 0) return;
      // A count past the end of the address space would wrap below its first address.
      if (uint64_t{*first} + count - 1 > 0xffffffffu) return;
      v4.emplace_back(*first, static_cast<uint32_t>(*first + count - 1));
    } else if (f[2] == "ipv6") {
      const std::optional<ip::network_v6> n =
          v6NetOf(std::string(f[3]) + "/" + std::string(f[4]));
      // Clearing the host bits makes equal networks equal strings, so the set drops duplicates.
      // Its text order also makes the output independent of the order of the records.
      if (n) v6.insert(n->canonical().to_string());
    }
  });
  if (ver.empty() || v4.empty()) return brova::Fail(brova::Error::New("not an APNIC delegated file"));
  // cnParse reads this line back through the cnHead pattern, so its wording and that pattern must
  // change together. The MD5 is that of the registry file, not of the text being built.
  std::string text = "# mainland China (APNIC \"CN\"; HK, MO, TW are not CN), APNIC "
                     "delegated-apnic-latest version " + ver + " md5 " + md5Hex(file) + "\n";
  text += "# IPv4: first last; IPv6: prefix/len\n";
  for (const auto& [first, last] : merged(std::move(v4))) {
    text += dotted(first) + " " + dotted(last) + "\n";
  }
  for (const std::string& p : v6) text += p + "\n";
  return cnParse(text);
}

brova::Result<CNListPtr> cnParse(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return brova::Fail(brova::Error::New("empty"));
  // The match results point into this string, so it must be a named copy that lives until both
  // groups are read.
  const std::string head(text.substr(0, nl));
  std::smatch m;
  if (!std::regex_search(head, m, programRegistries().cnHead)) {
    return brova::Fail(brova::Error::New("no version line"));
  }
  auto list = std::make_shared<CNList>();
  list->ver = m[1].str();
  list->md5 = m[2].str();
  brova::Result<brova::Time> at = cnDate(list->ver);
  if (!at) return brova::Fail(at.error());
  list->at = *at;
  list->text = std::string(text);
  list->hash = sha256Hex(text);
  std::vector<std::pair<uint32_t, uint32_t>> v4;
  eachLine(text.substr(nl + 1), [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) return;
    const size_t sp = line.find_first_of(" \t");
    if (sp != std::string_view::npos) {
      const std::string_view a = line.substr(0, sp);
      const std::string_view b = trim(line.substr(sp));
      if (b.find_first_of(" \t") != std::string_view::npos) return;
      const std::optional<uint32_t> first = v4Of(a), last = v4Of(b);
      // A range ending below its start would break the sorted lookup.
      if (first && last && *first <= *last) v4.emplace_back(*first, *last);
      return;
    }
    const std::optional<ip::network_v6> n = v6NetOf(line);
    if (!n) return;
    CNPrefix p;
    p.addr = n->network().to_bytes();
    p.len = n->prefix_length();
    list->v6.push_back(p);
  });
  if (v4.empty()) return brova::Fail(brova::Error::New("no ranges"));
  // Written lists are merged already; a foreign one with overlaps would break the lookup.
  list->v4 = merged(std::move(v4));
  return CNListPtr(std::move(list));
}

}  // namespace service
