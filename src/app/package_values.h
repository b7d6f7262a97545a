// Values the views' package fixes at start for the local web servers and the desktop: the
// pages the backup-sending screen may open, the error the personal cloud returns while it
// fetches the Windows program, request-body limits by path, and the link pattern of the
// personal web page.
//
// All are made once and read-only afterwards; any task may read them.
#pragma once

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "brova/base/error.h"

namespace app {

// The six compose and web-messenger pages of the backup-sending screen (any other page:
// "not a page this screen offers").
const std::set<std::string, std::less<>>& bkWebOK();

// "fetching the Windows program onto this device": one value, recognised by identity.
const brova::Error& errWinPulling();

// The request-body limit of a local web server path in bytes (1048576 unless listed).
int64_t bodyLimit(std::string_view path);

// src=, href= or poster=, optional blanks around "=", and the opening quote (group 1), right
// before "site/".
const std::regex& siteRef();

}  // namespace app
