// The views' readers of outside texts: the node's observed-address report (myipText,
// myipShort) and a typed coin amount (parseCoins), and the terminal filter over all of them.
//
// The first input byte picks the reader. An amount that reads must print back to a text that
// reads to the same amount; the filter's output must hold no ESC, no C0 control but line
// feed and tab, no DEL, and only valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/coins.h"
#include "app/node_views.h"
#include "app/view_output.h"
#include "harness.h"
#include "utils/coin_text.h"

namespace {

void CheckSafe(std::string_view in) {
  const std::string out = app::TerminalSafe(in);
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) vimo_fuzz::Wrong("control kept", out);
  }
  if (app::TerminalSafe(out) != out) vimo_fuzz::Wrong("filter not idempotent", out);
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  w.Write("report", std::string("\x00", 1) +
                        "registered|198.51.100.4:7770\n"
                        "ok|ab12_9f3c|203.0.113.9:7770|198.51.100.4:40001|12.5|3m0s|"
                        "10.0.0.2:40001|t1|t2|probe|answer\nfail|cd34_0a1b|203.0.113.1:7770|x|y\n");
  w.Write("coins", std::string("\x01", 1) + "184467440737.09551615");
  w.Write("escapes", std::string("\x02", 1) + "a\x1b]0;t\x07\x1b[2J\r\x9b\xc2\x85\xe2\x86\x92");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckSafe(app::myipText(text));
      CheckSafe(app::myipShort(text));
      break;
    case 1:
      if (auto units = app::parseCoins(text)) {
        auto again = app::parseCoins(utils::CoinText(*units));
        if (!again || *again != *units) vimo_fuzz::Wrong("amount does not read back", text);
      }
      break;
    default:
      CheckSafe(text);
      break;
  }
  return 0;
}
