/*
 * Renders one wallet reply in three forms, a column table, a plain text and rows for a web page,
 * and runs the command that fetches it. The reply carries the wallet as JSON text, which ReadView
 * decodes for the two text forms; payLedgerJSON takes a view already decoded. All three draw on
 * the same wording helpers, so a new ledger kind belongs in Statement, and in Plain too if it
 * needs shorter words. Fast payments are listed apart from the ledger and added to the displayed
 * balance.
 */
#include "app/wallet_view.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "api/client.h"
#include "app/coins.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "utils/coin_text.h"

namespace app {
namespace {

// Empty text and text that does not decode are treated alike: both callers then show a zero
// balance and no statement.
std::optional<PayView> ReadView(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto v = brova::json::Decode<PayView>(text);
  if (!v) return std::nullopt;
  return *std::move(v);
}

// Balance plus the fast amounts, summed wider than 64 bits so that no sum wraps; a total
// beyond the signed range is shown at its limit.
std::string Displayed(const PayView& v) {
  __int128 sum = v.Balance;
  for (const auto& f : v.Fast) sum += f.A;
  // Totals above the signed maximum go to the unsigned printer, capped at UINT64_MAX; coinsI takes
  // the rest.
  if (sum > INT64_MAX) return utils::CoinText(static_cast<uint64_t>(sum > UINT64_MAX ? UINT64_MAX : sum));
  return coinsI(static_cast<int64_t>(sum));
}

struct Wording {
  std::string what;
  std::string sign;
};

// The sign is display text only and changes no amount. A name given or received has a blank one,
// which keeps the amount column aligned; an unlisted kind gets no words and a plus.
Wording Statement(const blockchain::LedgerEntry& e) {
  if (e.K == "in") return {brova::Sprintf("received from %s (%.8s)", e.W, e.O), "+"};
  if (e.K == "out") return {brova::Sprintf("sent to %s (%.8s)", e.W, e.O), "-"};
  if (e.K == "pay") {
    // P = 0 names no range: a range ending at H_4294967295 would be wrong.
    if (e.P == 0) return {"pay collected", "+"};
    // P is one past the last height covered: F = 100 and P = 111 print H_100..H_110.
    return {brova::Sprintf("pay collected, for H_%d..H_%d", e.F, e.P - 1), "+"};
  }
  if (e.K == "fee") return {brova::Sprintf("share of %s's name %q fee", e.W, e.N), "+"};
  if (e.K == "got") return {brova::Sprintf("name %q given by %s", e.N, e.W), " "};
  if (e.K == "gave") return {brova::Sprintf("name %q given to %s", e.N, e.W), " "};
  if (e.K == "name") return {brova::Sprintf("name %q registered", e.N), "-"};
  return {"", "+"};
}

Wording Plain(const blockchain::LedgerEntry& e) {
  if (e.K == "in") return {"from " + e.W, "+"};
  if (e.K == "out") return {"to " + e.W, "-"};
  if (e.K == "pay") return {"pay collected", "+"};
  Wording w = Statement(e);
  // The plain lines have no columns to align, so the blank sign would only leave a doubled space.
  if (w.sign == " ") w.sign = "";
  return w;
}

// Accepts seconds or nanoseconds and tells them apart by size: up to twelve digits are seconds.
// Both 1'700'000'000 and 1'700'000'000'000'000'000 give 1'700'000'000'000. The bound also keeps
// the multiplication from overflowing.
int64_t Millis(int64_t t) {
  if (t >= -999'999'999'999 && t <= 999'999'999'999) return t * 1000;
  return t / 1'000'000;
}

}  // namespace

std::string payFormat(const api::PayReply& r) {
  std::string out = brova::Sprintf("%s (%.8s) at H_%d\n", r.Short, r.PK, r.Latest);
  if (!r.Names.empty()) out += "  names     " + JoinList(r.Names, ", ") + "\n";
  std::optional<PayView> v = ReadView(r.View);
  if (!v) return out + "  balance   0.00000000\n";
  out += "  balance   " + Displayed(*v) + "\n";
  for (const auto& f : v->Fast) {
    out += brova::Sprintf("  paid      +%s by %s (%.8s) at %s\n", utils::CoinText(f.A), f.W, f.O,
                          stamp(f.T));
  }
  out += "\n";
  if (v->Ledger.empty()) {
    out += "  no payments in or out yet\n";
  } else {
    out += brova::Sprintf("  %-7s %-19s %-34s %15s %15s\n", "height", "time", "what", "amount",
                          "balance");
    // Entries keep the order of the view here, while the two other renderings walk it backwards.
    // "H_" plus five columns matches the seven of the height heading.
    for (const auto& e : v->Ledger) {
      const Wording w = Statement(e);
      out += brova::Sprintf("  H_%-5d %-19s %-34s %15s %15s\n", e.H, stamp(e.T), w.what,
                            w.sign + utils::CoinText(e.A), coinsI(e.B));
    }
  }
  out += "\n";
  if (v->Paid > 0) out += brova::Sprintf("  paid through H_%d\n", v->Paid);
  return out;
}

std::string payPlain(const api::PayReply& r) {
  std::string out = r.Short + "\n";
  if (!r.Names.empty()) out += "Names: " + JoinList(r.Names, ", ") + "\n";
  std::optional<PayView> v = ReadView(r.View);
  if (!v) return out + "Balance: 0 coins\n";
  out += "Balance: " + Displayed(*v) + " coins\n";
  for (const auto& f : v->Fast) {
    out += "  +" + utils::CoinText(f.A) + " from " + f.W + ", " + stamp(f.T) + "\n";
  }
  out += "\nStatement\n";
  if (v->Ledger.empty()) out += "  nothing in or out yet\n";
  for (auto it = v->Ledger.rbegin(); it != v->Ledger.rend(); ++it) {
    const Wording w = Plain(*it);
    out += "  " + stamp(it->T) + "  " + w.what + " " + w.sign + utils::CoinText(it->A) +
           ", balance " + coinsI(it->B) + "\n";
  }
  return out + "\n";
}

std::vector<LedgerRow> payLedgerJSON(const PayView& v) {
  std::vector<LedgerRow> rows;
  for (const auto& f : v.Fast) {
    // The values are positional and must follow the field order of LedgerRow. Fast rows come first
    // and leave the balance empty, since they carry no running balance here.
    rows.push_back({Millis(f.T), "from " + f.W, "+", utils::CoinText(f.A), "", "fast", f.H});
  }
  for (auto it = v.Ledger.rbegin(); it != v.Ledger.rend(); ++it) {
    const Wording w = Plain(*it);
    rows.push_back({Millis(it->T), w.what, w.sign, utils::CoinText(it->A), coinsI(it->B), it->K,
                    it->H});
  }
  return rows;
}

brova::Error payView(const CliContext& c) {
  if (c.Args().size() > 1) {
    Print("Usage: $PWD/vimo wallet [-n lines] [key]\n     To pay: $PWD/vimo pay <key> <amount>\n");
    return {};
  }
  brova::app::Group group = parseConfig();
  std::string target;
  if (!c.Args().empty()) {
    // A key made only of blanks ends up empty, the same target as when no key is given.
    std::string_view t = c.Args()[0];
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    target = std::string(t);
  }
  for (;;) {
    api::Client client;
    // Clamping comes before the narrowing cast, which could otherwise turn a huge count into a
    // small one: 4294967297 would become 1.
    auto reply = client.ListPay(*group.Roster, target, static_cast<int32_t>(std::clamp<int64_t>(c.Int("n"), INT32_MIN, INT32_MAX)));
    if (!reply) {
      Print("Error: " + reply.error().Message() + "\n");
      return {};
    }
    // Without matches the reply is final, either a wallet or an error. With matches, Error is the
    // heading for the prompt and the typed key replaces the target for the next pass.
    if (reply->Matches.empty()) {
      Print(reply->Error.empty() ? payFormat(*reply) : reply->Error + "\n");
      return {};
    }
    target = refineTarget(reply->Error, reply->Matches);
    if (target.empty()) return {};
  }
}

}  // namespace app
