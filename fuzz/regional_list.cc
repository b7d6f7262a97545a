// The regional address list's readers and its cards. The first input byte picks the reader:
// 0 the registry file (parseAPNIC), whose list must read back from its own text as itself;
// 1 a list text (cnParse), whose ranges must be sorted, disjoint and found by the lookup;
// 2 a card frame through cnCompare of a full server holding a list, which must leave that
// list in place whatever the bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "full_server.h"
#include "harness.h"
#include "service/peers/cn_list.h"
#include "service/peers/regional_list.h"

namespace {

constexpr std::string_view kRegistry =
    "2|apnic|20250101|3|19830613|20250101|+1000\n"
    "apnic|CN|ipv4|1.0.1.0|256|20110414|allocated\n"
    "apnic|CN|ipv4|1.0.2.0|512|20110414|allocated\n"
    "apnic|HK|ipv4|1.0.8.0|256|20110414|allocated\n"
    "apnic|CN|ipv6|2001:250::|35|20000426|allocated\n";

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("registry", "\x00" + std::string(kRegistry));
  w.Write("list", "\x01" + (*service::parseAPNIC(kRegistry))->text);
  w.Write("card", std::string("\x02") +
                      R"({"type":"cnip","pk":"00","ver":"20250102","hash":"ab","n":3,"sig":"00"})");
}

void CheckRanges(const service::CNList& l) {
  for (size_t i = 0; i < l.v4.size(); ++i) {
    const auto [first, last] = l.v4[i];
    if (first > last) vimo_fuzz::Wrong("a range ends below its start");
    if (i > 0 && uint64_t{l.v4[i - 1].second} + 1 >= first) vimo_fuzz::Wrong("ranges not merged");
    for (uint32_t a : {first, last}) {
      const std::string ip = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) +
                             "." + std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
      if (!l.contains(ip)) vimo_fuzz::Wrong("an address of a range is not found", ip);
    }
  }
}

service::Service& Server() {
  static const std::shared_ptr<service::Service> s = [] {
    auto made = vimo_fuzz::FullServer("cnip", "127.0.0.1:0", [](service::Service::Options& o) {
      o.cnSources = blockchain::RegionalSources{.md5 = "", .lists = {}, .systemStore = false, .extraCAs = ""};
    });
    made->cnip.install(*service::parseAPNIC(kRegistry));
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      brova::Result<service::CNListPtr> l = service::parseAPNIC(in);
      if (!l) return 0;
      CheckRanges(**l);
      brova::Result<service::CNListPtr> again = service::cnParse((*l)->text);
      if (!again || (*again)->v4 != (*l)->v4 || (*again)->hash != (*l)->hash ||
          (*again)->v6.size() != (*l)->v6.size()) {
        vimo_fuzz::Wrong("a registry list does not read back", (*l)->text);
      }
      break;
    }
    case 1: {
      brova::Result<service::CNListPtr> l = service::cnParse(in);
      if (l) CheckRanges(**l);
      break;
    }
    default: {
      service::Service& s = Server();
      const service::CNListPtr before = s.cnip.current();
      const brova::ByteView frame(data + 1, size - 1);
      (void)s.cnip.cnCompare("00", frame);
      if (s.cnip.current() != before) vimo_fuzz::Wrong("a card changed the list");
      break;
    }
  }
  return 0;
}
