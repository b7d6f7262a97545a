// The texts the command-line views build without a node: coin amounts, time stamps, numbers,
// the terminal filter, the public-address rule, the refusal text and the observed-address
// summaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "app/coins.h"
#include "app/node_views.h"
#include "app/package_values.h"
#include "app/view_helpers.h"
#include "app/view_output.h"
#include "brova/base/ed25519.h"
#include "brova/network/server_identity.h"
#include "brova/overlay/roster.h"

namespace {

// Feeds fixed inputs to the helpers behind the views and compares the exact text, number or error,
// mostly with one table per helper. Amounts are whole numbers of units, 100000000 to a coin, so
// the coin tables go to the ends of the 64-bit range. The later tables cover text for the
// terminal, which addresses may be shown, and reports whose fields are separated by bars. The
// cases do not depend on each other, and a failure names its input.
TEST(Coins, ParseCoins) {
  // The decimals are padded with zeros to eight characters and parsed as a number of their own:
  // 1.5 gives 1 and 50000000, together 150000000 units. Error texts therefore quote the padded
  // part: 1.2.3 splits at its first point, and the rest, 2.3, is reported as 2.300000.
  struct Case {
    std::string in;
    // The limit is UINT64_MAX units; one unit more is refused and does not wrap. A missing whole
    // or decimal part counts as zero, so even "" and "." give 0.
    uint64_t units;
    std::string err;  // empty: success
  } cases[] = {
      {"1.5", 150000000, ""},
      {".5", 50000000, ""},
      {"5.", 500000000, ""},
      {"", 0, ""},
      {".", 0, ""},
      {"0.00000001", 1, ""},
      {"184467440737.09551615", UINT64_MAX, ""},
      {"1.123456789", 0, "at most 8 decimals"},
      {"-1", 0, "parsing \"-1\": invalid syntax"},
      {"+1", 0, "parsing \"+1\": invalid syntax"},
      {"1e3", 0, "parsing \"1e3\": invalid syntax"},
      {"1.2.3", 0, "parsing \"2.300000\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"1.-5", 0, "parsing \"-5000000\": invalid syntax"},
      {"99999999999999999999", 0, "parsing \"99999999999999999999\": value out of range"},
      {"184467440737.09551616", 0, "amount too large: at most 184467440737.09551615 coins"},
      {"184467440738", 0, "amount too large: at most 184467440737.09551615 coins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    brova::Result<uint64_t> got = app::parseCoins(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.units);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Coins, CoinTextAndStamp) {
  struct CoinCase {
    // INT64_MIN is here because its magnitude does not fit int64_t, so plain negation would
    // overflow. The -5 row checks that the sign survives when the whole part is 0.
    int64_t units;
    const char* text;
  } coins[] = {{150000000, "1.50000000"}, {-150000000, "-1.50000000"}, {0, "0.00000000"},
               {-5, "-0.00000005"},       {5, "0.00000005"},
               {INT64_MIN, "-92233720368.54775808"}, {INT64_MAX, "92233720368.54775807"}};
  for (const CoinCase& c : coins) EXPECT_EQ(app::coinsI(c.units), c.text) << c.units;

  struct StampCase {
    // Size tells seconds from nanoseconds: 999999999999 is read as seconds, while 1000000000000 is
    // read as nanoseconds, which is 1000 s or 00:16:40 in UTC. Nanoseconds round to the nearest
    // second, a half going up. Zero and negative times give a dash.
    int64_t t;
    const char* text;
  } stamps[] = {
      {0, "-"},
      {-5, "-"},
      {1797577509, "2026/12/18 07:05:09"},
      {1797577509'000000000, "2026/12/18 07:05:09"},
      {1797577509'499999999, "2026/12/18 07:05:09"},
      {1797577509'500000000, "2026/12/18 07:05:10"},
      {999999999999, "33658/09/27 01:46:39"},
      {1000000000000, "1970/01/01 00:16:40"},
  };
  for (const StampCase& c : stamps) EXPECT_EQ(app::stamp(c.t), c.text) << c.t;
}

TEST(Coins, ParseDecimalBounds) {
  // The second argument is the width in bits; without it the full 64 bits are allowed.
  EXPECT_EQ(*app::ParseDecimal("4294967295", 32), 4294967295u);
  EXPECT_EQ(app::ParseDecimal("4294967296", 32).error().Message(),
            "parsing \"4294967296\": value out of range");
  EXPECT_EQ(*app::ParseDecimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(app::ParseDecimal("12a", 32).error().Message(), "parsing \"12a\": invalid syntax");
  EXPECT_EQ(app::ParseDecimal("", 32).error().Message(), "parsing \"\": invalid syntax");
}

TEST(Coins, LocalRoster) {
  struct Case {
    // The URL uses the port after the address's own and replaces the host by loopback: 7770
    // becomes 7771. Port 65535 has no successor, so it is an error, as is a missing or non-numeric
    // port.
    std::string address;
    std::string url;  // empty: an error
  } cases[] = {
      {"tcp://0.0.0.0:7770", "http://127.0.0.1:7771"},
      {"tcp://203.0.113.7:65534", "http://127.0.0.1:65535"},
      {"tcp://203.0.113.7:65535", ""},
      {"tcp://203.0.113.7:x", ""},
      {"tcp://203.0.113.7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto ed = brova::Ed25519Suite();
    auto member = std::make_shared<brova::network::ServerIdentity>(brova::network::NewServerIdentity(
        ed->BasePoint()->Mul(*ed->RandomScalar()), brova::network::Address(c.address)));
    brova::Roster roster;
    roster.List = {member};
    auto local = app::localRoster(roster);
    if (c.url.empty()) {
      EXPECT_FALSE(local);
      continue;
    }
    ASSERT_TRUE(local) << local.error().Message();
    ASSERT_EQ((*local)->List.size(), 1u);
    EXPECT_EQ((*local)->List[0]->URL, c.url);
    // The roster shares this member by pointer, so a URL written in place would show up here.
    EXPECT_EQ(member->URL, "") << "the group's entry stays as it is";
  }
}

TEST(ViewOutput, TerminalSafe) {
  struct Case {
    // Escape sequences are dropped whole, and an unfinished one opened by ESC ] takes the rest of
    // the text with it. A raw 9b byte is invalid UTF-8 and becomes U+FFFD, while the same control
    // encoded as c2 9b is dropped. Some literals are split because a hex escape would swallow the
    // digits or letters after it; the explicit length keeps what follows the embedded NUL.
    std::string in, out;
  } cases[] = {
      {"plain text\twith tab\n", "plain text\twith tab\n"},
      {"a\x1b]0;owned\x07z", "az"},
      {"a\x1b]0;owned\x1b\\z", "az"},
      {"a\x1b]0;never ends", "a"},
      {"\x1b[2Jclear\x1b[1;31mred\x1b[0m", "clearred"},
      {"a\x1b" "cb\x1b(Bc", "abc"},
      {std::string("over\rwrite\x08\x7f\x00!", 15), "overwrite!"},
      {"raw \x9b" "31m", "raw \xef\xbf\xbd" "31m"},
      {"c1 \xc2\x9b" "31m and \xc2\x85 next", "c1 31m and  next"},
      {"utf8 \xc3\xa9 \xe2\x86\x92 \xf0\x9f\x99\x82", "utf8 \xc3\xa9 \xe2\x86\x92 \xf0\x9f\x99\x82"},
      {"bad \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x86", "bad \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"},
      {"end\x1b", "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::TerminalSafe(c.in), c.out) << c.in;
}

TEST(ViewHelpers, PublicAddresses) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"10.1.2.3:7770", false},   {"192.168.1.5", false},      {"127.0.0.1:80", false},
      {"169.254.1.1", false},     {"100.64.0.1", false},       {"::1", false},
      {"[::1]:7770", false},      {"172.16.0.1", false},       {"172.31.255.255:1", false},
      {"0.0.0.0:7770", false},    {"[::]:1", false},           {"fd00::1", false},
      {"[fe80::1]:7770", false},  {"::ffff:10.0.0.1", false},  {"[::ffff:192.168.0.1]:80", false},
      {"100.128.0.1", true},      {"203.0.113.7:7770", true},  {"172.32.0.1", true},
      {"::ffff:203.0.113.7", true}, {"2001:db8::1", true},     {"node.example", true},
      {"node.example:7770", true}, {"12345", true},
  };
  for (const Case& c : cases) EXPECT_EQ(app::pkdbPublic(c.address), c.is_public) << c.address;
  EXPECT_EQ(app::pkdbShow(""), "-");
  EXPECT_EQ(app::pkdbShow("10.0.0.5:7770"), "(LAN address, not listed)");
  EXPECT_EQ(app::pkdbShow("203.0.113.7:7770"), "203.0.113.7:7770");
}

TEST(ViewHelpers, ZorvaneSays) {
  // Only what follows the last "(protocol error): " is kept; a text without that marker stays
  // whole behind "Error: ".
  EXPECT_EQ(app::zorvaneSays(brova::Error::New(
                "sending: x (protocol error): unexpected error: a (protocol error): no such block")),
            "no such block");
  EXPECT_EQ(app::zorvaneSays(brova::Error::New("sending: connection refused")),
            "Error: sending: connection refused");
}

TEST(NodeViews, ObservedAddress) {
  // The fields after ok are the connector's short key and address, the address it saw, the round
  // trip in milliseconds, the session age, the inside address, the times sent and received, then
  // probe and answer.
  const std::string ok1 = "ok|ab12_9f3c|203.0.113.9:7770|198.51.100.4:40001|12.5|3m0s|"
                          "10.0.0.2:40001|07:05:09.100|07:05:09.112|probe 1|answer 1";
  const std::string ok2 = "ok|cd34_0a1b|203.0.113.10:7770|198.51.100.4:40002|8.0|1h0m5s|"
                          "10.0.0.2:40002|07:05:09.200|07:05:09.208|probe 2|answer 2";
  const std::string other = "ok|ef56_2b3c|203.0.113.11:7770|192.0.2.1:40003|1.0|45s|"
                            "10.0.0.2:40003|t1|t2|p|a";
  // The reason runs to the end of the line, so the bar inside it is kept.
  const std::string fail = "fail|0123_4567|203.0.113.12:7770|dial: refused|twice";
  struct Case {
    // Votes are counted by IP without the port: ok1 and ok2 saw ports 40001 and 40002 yet agree.
    // The word "registered" before the first line's address is optional. If no connector answered,
    // the registered address is shown with a note.
    std::string report, summary;
  } cases[] = {
      {"registered|198.51.100.4:7770\n" + ok1 + "\n" + ok2, "198.51.100.4"},
      {"198.51.100.4:7770\n" + ok1 + "\n" + other,
       "198.51.100.4 (1 connectors), 192.0.2.1 (1 connectors)  — connectors disagree; "
       "registered 198.51.100.4"},
      {"198.51.100.4:7770\n" + ok1 + "\n" + ok2 + "\n" + other,
       "198.51.100.4 (2 connectors), 192.0.2.1 (1 connectors)  — connectors disagree; "
       "registered 198.51.100.4"},
      {"198.51.100.7:7770\n" + ok1, "198.51.100.4  (registered as 198.51.100.7)"},
      {"198.51.100.4:7770\n" + fail + "\n",
       "198.51.100.4  (registered; no connector answered to confirm it)"},
      {"node.example\n" + ok1, "198.51.100.4  (registered as node.example)"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::myipShort(c.report), c.summary) << c.report;

  // A line of unknown kind is passed on indented, and the empty piece after the last newline
  // becomes a line of two spaces.
  EXPECT_EQ(app::myipText("registered|198.51.100.4:7770\n" + ok1 + "\n" + fail + "\nshort|x\n"),
            "Registered in PKDB: 198.51.100.4:7770\n"
            "Seen just now by each ReachableVia node, on its held TCP session:\n"
            "  ab12_9f3c (203.0.113.9:7770): 198.51.100.4:40001      RTT   12.5 ms  session age "
            "3m0s      IP matches PKDB\n"
            "      NAT: inside 10.0.0.2:40001  →  outside 198.51.100.4:40001\n"
            "      07:05:09.100  sent     probe 1\n"
            "      07:05:09.112  received answer 1\n"
            "  0123_4567 (203.0.113.12:7770): no answer — dial: refused|twice\n"
            "  short|x\n"
            "  \n");
}

}  // namespace

namespace {

TEST(PackageValues, Fixed) {
  EXPECT_EQ(app::bkWebOK().size(), 6u);
  EXPECT_TRUE(app::errWinPulling().Is(app::errWinPulling()));
  EXPECT_FALSE(brova::Error::New("fetching the Windows program onto this device").Is(app::errWinPulling()));
  // 33554433 is 32 * 1024 * 1024 + 1; the other path gets 1024 * 1024.
  EXPECT_EQ(app::bodyLimit("/api/mfile"), 33554433);
  EXPECT_EQ(app::bodyLimit("/api/other"), 1048576);
  const std::string page = R"(<img src = 'site/a.png'><a href="site/b">x</a><video poster="site/c"><a href="other/site/d">)";
  // Group 1 puts back the attribute, its spacing and its quote. Only a value that begins with
  // site/ changes, so other/site/d stays.
  EXPECT_EQ(std::regex_replace(page, app::siteRef(), "$1/s/"),
            R"(<img src = '/s/a.png'><a href="/s/b">x</a><video poster="/s/c"><a href="other/site/d">)");
}

}  // namespace
