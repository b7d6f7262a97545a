// The failures of a session stream that callers tell apart by identity (brova::Is): a read
// or write past its deadline, and a stream that ended inside a frame. A stream that ends
// between frames gives brova::network::ErrEOF, a closed one brova::network::ErrClosed.
//
// Thread safety: the values are made once and only read.
#pragma once

#include "brova/base/error.h"

namespace service::net {

// "i/o timeout"
const brova::Error& ErrIOTimeout();
// "unexpected EOF"
const brova::Error& ErrUnexpectedEOF();

}  // namespace service::net
