/*
 * Reduces socket and name lookup failures to five shared values, testing the closed, cancelled and
 * end-of-stream cases before the general system branch.
 */
#include "brova/network/tcp_errors.h"

#include <cerrno>

#include <boost/asio/error.hpp>

#include "brova/log/log.h"

namespace brova::network {

const Error ErrClosed = Error::New("Connection Closed");
const Error ErrEOF = Error::New("EOF");
const Error ErrCanceled = Error::New("Operation Canceled");
const Error ErrTimeout = Error::New("Timeout Error");
const Error ErrUnknown = Error::New("Unknown Error");

Error HandleError(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  const bool system = ec.category() == boost::system::system_category();
  if (ec == ae::bad_descriptor || ec == ae::broken_pipe || ec == ae::shut_down ||
      (system && (ec.value() == EBADF || ec.value() == EPIPE))) {
    return ErrClosed;
  }
  if (ec == ae::operation_aborted || (system && ec.value() == ECANCELED)) return ErrCanceled;
  // End of stream is not in the system category, so the branch below would miss it and a peer's
  // orderly close would come out as ErrUnknown.
  if (ec == ae::eof) return ErrEOF;
  if (system || ec.category() == ae::get_netdb_category() ||
      ec.category() == ae::get_addrinfo_category()) {
    if (ec == ae::timed_out || ec == ae::would_block) return ErrTimeout;
    log::Errorf("Unknown error caught: %s", ec.message());
    return ErrUnknown;
  }
  // Codes of other categories end here without a log line.
  return ErrUnknown;
}

}  // namespace brova::network
