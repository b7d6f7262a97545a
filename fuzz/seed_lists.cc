// The seed-list grammar: eachHost over a whole text, checked against a plain reading of the
// same text line by line (lineHosts per line, stopping at the first line above the limit),
// and every host it gives must be a valid seed that reads back as itself.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "service/peers/seed_lists.h"

namespace {

std::vector<std::string> Plain(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    if (end - start > service::kSeedLineMax) break;
    for (std::string& h : service::lineHosts(text.substr(start, end - start))) out.push_back(std::move(h));
    if (last) break;
    start = end + 1;
  }
  return out;
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("mixed", "   \"Example.COM\";10.0.0.1, bad_word #tag\n  # 10.0.0.2\n");
  w.Write("hosts", "a-b.c-d.e1\n::1 2001:DB8::1\n'x.org'\tY.org\r\n-a.com a.b. nodot\n");
  using namespace std::string_literals;
  w.Write("zero", "::\0\v 1.2.3.4\0evil.example\n2001:db8::1\0\n"s);
  w.Write("long", "a.com\n" + std::string(service::kSeedLineMax, ' ') + "\nb.com");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> got;
  std::istringstream in(text);
  service::eachHost(in, [&](const std::string& h) {
    got.push_back(h);
    return true;
  });
  if (got != Plain(text)) vimo_fuzz::Wrong("eachHost and the line-by-line reading differ");
  for (const std::string& h : got) {
    if (!service::validSeed(h)) vimo_fuzz::Wrong("an invalid seed was given", h);
    if (service::lineHosts(h) != std::vector<std::string>{h}) vimo_fuzz::Wrong("a host does not read back", h);
  }
  return 0;
}
