/*
 * Runs a TLS session over a plain descriptor through a custom BIO and turns each OpenSSL outcome
 * into a Step. Handshake, Read and Write share one pattern: lock, clear the thread's error queue
 * and errno, make one OpenSSL call, and on anything but success let Failed classify the result.
 * The BIO's retry flags come back as would_block with the readiness to wait for, while the eof
 * flag that BioRead leaves in the Socket separates a closed peer from a socket error.
 */
#include "brova/network/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "brova/base/format.h"

namespace brova::network {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int) const override { return "tls failure"; }
};

TLSStream::Socket* SocketOf(BIO* b) { return static_cast<TLSStream::Socket*>(BIO_get_data(b)); }

// The socket calls of OpenSSL's own BIO write with write(2), which raises SIGPIPE on a
// closed connection; these send with MSG_NOSIGNAL instead.
int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  // A retry flag left from an earlier call would make a hard send error look like a wait, so the
  // flags start clean each time.
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(SocketOf(b)->fd, data, n, MSG_NOSIGNAL);
  if (r >= 0) {
    *written = static_cast<size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int BioRead(BIO* b, char* data, size_t n, size_t* got) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(SocketOf(b)->fd, data, n, 0);
  if (r > 0) {
    *got = static_cast<size_t>(r);
    return 1;
  }
  if (r == 0) {
    // An orderly close sets no retry flag; Failed reads eof to report end of stream rather than an
    // errno.
    SocketOf(b)->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but OpenSSL flushes after handshake messages and takes a result of
    // 0 for a failed write.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return SocketOf(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brova socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

std::string OpenSSLReason(unsigned long code) {
  if (code == 0) return "tls: handshake failed";
  const char* reason = ERR_reason_error_string(code);
  return Sprintf("tls: %s", reason != nullptr ? reason : "handshake failed");
}

}  // namespace

const boost::system::error_category& TLSCategory() {
  static const Category category;
  return category;
}

int HandshakeStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TLSStream::TLSStream(SSL* ssl, int fd, std::unique_ptr<HandshakeState> state)
    : ssl_(ssl), state_(std::move(state)) {
  socket_.fd = fd;
  BIO* bio = BIO_new(SocketMethod());
  BIO_set_data(bio, &socket_);
  // With the same BIO for both directions SSL_set_bio takes over the single reference, so SSL_free
  // releases it; the descriptor is not closed with it.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_ex_data(ssl_, HandshakeStateIndex(), state_.get());
}

TLSStream::~TLSStream() { SSL_free(ssl_); }

TLSStream::Step TLSStream::Failed(int ret, bool handshake) {
  const int saved_errno = errno;
  const int code = SSL_get_error(ssl_, ret);
  Step s;
  switch (code) {
    // The wait follows what OpenSSL needs, not the method called: a Read can ask for POLLOUT and a
    // Write for POLLIN.
    case SSL_ERROR_WANT_READ:
      s.ec = asio::error::would_block;
      s.events = POLLIN;
      break;
    case SSL_ERROR_WANT_WRITE:
      s.ec = asio::error::would_block;
      s.events = POLLOUT;
      break;
    case SSL_ERROR_ZERO_RETURN:
      s.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      s.ec = saved_errno != 0 && !socket_.eof
                 ? error_code(saved_errno, boost::system::system_category())
                 : error_code(asio::error::eof);
      break;
    default: {
      const unsigned long err = ERR_peek_last_error();
      // A peer that drops the socket without a close_notify gives a plain eof, except in a
      // handshake where a callback recorded a failure: that stays a TLS error, and the recorded
      // text replaces OpenSSL's below.
      if (ERR_GET_LIB(err) == ERR_LIB_SSL &&
          ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
          (!handshake || state_->failure.empty())) {
        s.ec = asio::error::eof;
      } else {
        s.ec = error_code(1, TLSCategory());
        s.text = OpenSSLReason(err);
      }
      break;
    }
  }
  ERR_clear_error();
  if (handshake && s.ec != asio::error::would_block && !state_->failure.empty()) {
    s.text = state_->failure;
  }
  return s;
}

TLSStream::Step TLSStream::Handshake() {
  std::lock_guard hold(mu_);
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return Step();
  return Failed(r, true);
}

TLSStream::Step TLSStream::Read(uint8_t* dst, size_t n) {
  std::lock_guard hold(mu_);
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int r = SSL_read_ex(ssl_, dst, n, &got);
  if (r == 1) return Step{got, {}, 0, {}};
  return Failed(r, false);
}

TLSStream::Step TLSStream::Write(const uint8_t* src, size_t n) {
  std::lock_guard hold(mu_);
  ERR_clear_error();
  errno = 0;
  size_t put = 0;
  // TLSConfig enables partial writes, so put may be less than n: 40000 bytes can return 16384, one
  // full record, and the caller sends the rest.
  const int r = SSL_write_ex(ssl_, src, n, &put);
  if (r == 1) return Step{put, {}, 0, {}};
  return Failed(r, false);
}

void TLSStream::Shutdown() {
  std::lock_guard hold(mu_);
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

X509Ptr TLSStream::PeerCertificate() const {
  std::lock_guard hold(mu_);
  // The get1 call adds a reference, so the certificate stays valid after the session is freed.
  return X509Ptr(SSL_get1_peer_certificate(ssl_));
}

}  // namespace brova::network
