/*
 * Holds fixed values as function-local statics, each built on the first call and handed out by
 * reference, except the limit, which is returned as a number.
 */
#include "app/package_values.h"

#include <map>

namespace app {

const std::set<std::string, std::less<>>& bkWebOK() {
  static const std::set<std::string, std::less<>> pages = {
      "https://mail.google.com/mail/?view=cm",
      "https://outlook.live.com/mail/0/deeplink/compose",
      "https://compose.mail.yahoo.com/",
      "https://web.whatsapp.com/",
      "https://web.telegram.org/",
      "https://www.messenger.com/",
  };
  return pages;
}

const brova::Error& errWinPulling() {
  static const brova::Error err = brova::Error::New("fetching the Windows program onto this device");
  return err;
}

int64_t bodyLimit(std::string_view path) {
  // Paths match exactly: "/api/mfile" gets 33554433, which is 32 times the default plus one byte,
  // while "/api/mfile/" gets the default.
  static const std::map<std::string, int64_t, std::less<>> big = {{"/api/mfile", 33554433}};
  auto it = big.find(path);
  return it == big.end() ? 1048576 : it->second;
}

const std::regex& siteRef() {
  static const std::regex re(R"re(((?:src|href|poster)\s*=\s*["'])site/)re");
  return re;
}

}  // namespace app
