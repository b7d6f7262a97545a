// The TLS transport: a "tls" address is dialled and listened on over TLS, with both ends
// proved by their identity keys through per-handshake certificates (tls_cert.h) rather than
// by certificate authorities. Above the TLS session everything is the TCP transport: the
// same TCPConn frames, deadlines and error values, the same TCPListener.
//
// The nonces travel as lower-case hex: the dialler's as the TLS server name, the listener's
// as the one CommonName of its one acceptable client authority. Both ends are ours, and
// OpenSSL carries neither raw bytes in a server name nor a bare byte string as a name.
#pragma once

#include <memory>
#include <string_view>

#include "brova/base/error.h"
#include "brova/base/suite.h"
#include "brova/network/io_pool.h"
#include "brova/network/server_identity.h"
#include "brova/network/tcp_conn.h"
#include "brova/network/tcp_listener.h"

namespace brova::network {

// Dials `peer`'s "tls" address as `own`, which must hold its private key: up to three
// attempts, each dial and handshake within kDialTimeout, all with one nonce; the peer must
// prove `peer`'s key.
Result<std::shared_ptr<TCPConn>> NewTLSConn(std::shared_ptr<const ServerIdentity> own,
                                            const ServerIdentity& peer,
                                            std::shared_ptr<const Suite> suite,
                                            std::shared_ptr<IoPool> pool);

// A listener for `identity`'s address whose connections are TLS; each handshake runs at the
// connection's first read. Any key that proves itself is accepted here; the router then
// holds the peer to the key of its certificate.
Result<std::unique_ptr<TCPListener>> NewTLSListenerWithListenAddr(
    std::shared_ptr<const ServerIdentity> identity, std::shared_ptr<const Suite> suite,
    std::string_view listen_address, std::shared_ptr<IoPool> pool);

}  // namespace brova::network
