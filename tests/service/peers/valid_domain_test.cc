#include "service/peers/valid_domain.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ValidDomain, TheRule) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and one of 61: 253 bytes with the dots.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"Example.COM", true},  // the rule itself takes either case
      {"a-b.c-d.e1", true},
      {"1.2.3.4.example", true},
      {"123.com", true},
      {label63 + ".com", true},
      {longest, true},
      {longest + "b", false},  // 254 bytes
      {std::string(64, 'a') + ".com", false},
      {"", false},
      {"nodot", false},
      {"1.2.3.4", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"-x.com", false},
      {"x-.com", false},
      {"a..b", false},
      {".a.b", false},
      {"a.b.", false},
      {"a_b.com", false},
      {"a b.com", false},
      {"b\xc3\xa9.com", false},  // non-ASCII
      {"a.b:80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::ValidDomain(c.name), c.ok) << c.name;
    // The same rule but for addresses, which only a dotted IPv4 address passes.
    EXPECT_EQ(service::DomainSyntax(c.name), c.ok || c.name == "1.2.3.4") << c.name;
  }
}

}  // namespace
