// The five values every socket failure of the transport is mapped onto. The router decides
// by them whether a connection is dead; callers recognise them through any number of
// wrappings with brova::Is.
#pragma once

#include <boost/system/error_code.hpp>

#include "brova/base/error.h"

namespace brova::network {

extern const Error ErrClosed;    // "Connection Closed"
extern const Error ErrEOF;       // "EOF"
extern const Error ErrCanceled;  // "Operation Canceled"
extern const Error ErrTimeout;   // "Timeout Error"
extern const Error ErrUnknown;   // "Unknown Error"

// Maps a socket failure onto one of the five values. The socket's own error does not travel
// on. An unexpected system error writes the Error line "Unknown error caught: %s".
Error HandleError(const boost::system::error_code& ec);

}  // namespace brova::network
