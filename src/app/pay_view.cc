/*
 * Checks a payment's arguments, sends it to the local node and prints a receipt line. When the
 * reply lists matching keys, the payment is asked again with a refined key and the same amount,
 * until it is settled or given up.
 */
#include "app/pay_view.h"

#include "api/client.h"
#include "app/coins.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "utils/coin_text.h"

namespace app {

brova::Error coinPay(const CliContext& c) {
  constexpr std::string_view kUsage = "Usage: $PWD/vimo pay <key> <amount>\n";
  if (c.Args().size() != 2) {
    Print(kUsage);
    return {};
  }
  // The amount first: nothing is read or sent for an amount that does not stand.
  auto units = parseCoins(c.Args()[1]);
  if (!units || *units == 0) {
    Print(kUsage);
    return {};
  }
  std::shared_ptr<brova::Roster> local = localNodeRoster();
  if (!local) return {};
  api::Client client;
  std::string key = c.Args()[0];
  for (;;) {
    auto reply = client.CoinPay(*local, key, *units);
    if (!reply) {
      Print("Error: " + reply.error().Message() + "\n");
      return {};
    }
    if (reply->Matches.empty()) {
      if (!reply->Error.empty()) {
        Print(reply->Error + "\n");
        return {};
      }
      // The clock serves only the printed receipt, so the payment stands even without network
      // time. Its value is divided from nanoseconds down to seconds for stamp.
      auto now = cntp();
      const std::string when =
          now ? stamp(*now / 1'000'000'000) : std::string("(no network time from Vimo)");
      Print(utils::CoinText(*units) + " to " + reply->To + " at " + when + "\n");
      return {};
    }
    key = refineTarget(reply->Error, reply->Matches);
    if (key.empty()) return {};
  }
}

}  // namespace app
