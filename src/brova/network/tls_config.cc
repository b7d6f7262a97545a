#include "brova/network/tls_config.h"

#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "brova/log/log.h"

namespace brova::network {
namespace {

void Failure(HandshakeState* st, const Error& e) {
  if (st->failure.empty()) st->failure = e.Message();
}

// The nonce a peer sent as text (hex); anything else is no nonce at all and is refused by
// the certificate maker for its size.
Bytes NonceFromText(std::string_view text) {
  Result<Bytes> raw = HexDecode(text);
  return raw ? std::move(*raw) : Bytes();
}

bool Install(SSL* ssl, const TLSCertificate& cert) {
  return SSL_use_certificate(ssl, cert.cert.get()) == 1 &&
         SSL_use_PrivateKey(ssl, cert.key.get()) == 1;
}

// Both ends: the certificate for the nonce the peer chose (the server name on the listener,
// the one acceptable authority on the dialler).
int CertificateCallback(SSL* ssl, void*) {
  HandshakeState* st = StateOf(ssl);
  if (st == nullptr) return 0;
  if (SSL_is_server(ssl)) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    Result<TLSCertificate> cert = st->maker->Get(NonceFromText(name != nullptr ? name : ""));
    if (!cert) {
      Failure(st, Errorf("certificate: %v", cert.error()));
      return 0;
    }
    return Install(ssl, *cert) ? 1 : 0;
  }
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
  if (names == nullptr || sk_X509_NAME_num(names) == 0) {
    Failure(st, Error::New("server did not provide a nonce in AcceptableCAs"));
    return 0;
  }
  const X509_NAME* first = sk_X509_NAME_value(names, 0);
  std::string text;
  const int at = X509_NAME_get_index_by_NID(first, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(first, at)));
    if (n >= 0) {
      text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  Result<TLSCertificate> cert = st->maker->Get(NonceFromText(text));
  if (!cert) {
    Failure(st, Errorf("certififcate: %v", cert.error()));
    return 0;
  }
  return Install(ssl, *cert) ? 1 : 0;
}

// The listener: a nonce and check per connection, the nonce named as the only acceptable
// client authority (one CommonName holding its hex).
int ClientHelloCallback(SSL* ssl, int* alert, void*) {
  HandshakeState* st = StateOf(ssl);
  if (st == nullptr) return SSL_CLIENT_HELLO_ERROR;
  st->verifier.emplace(st->suite, nullptr);
  const std::string hex = HexEncode(st->verifier->nonce());
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  X509_NAME* name = X509_NAME_new();
  if (names == nullptr || name == nullptr ||
      !X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                                  reinterpret_cast<const unsigned char*>(hex.data()),
                                  static_cast<int>(hex.size()), -1, 0) ||
      !sk_X509_NAME_push(names, name)) {
    X509_NAME_free(name);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  SSL_set_client_CA_list(ssl, names);
  log::Lvl2("Got new connection request from:", st->remote);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int VerifyCallback(X509_STORE_CTX* ctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* st = ssl != nullptr ? StateOf(ssl) : nullptr;
  if (st == nullptr || !st->verifier) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::vector<X509*> presented;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) presented.push_back(sk_X509_value(chain, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) {
    presented.push_back(leaf);
  }
  if (Error e = st->verifier->Check(presented)) {
    Failure(st, e);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

TLSConfig::TLSConfig(SSL_CTX* ctx, Role role, std::shared_ptr<const Suite> suite,
                     std::shared_ptr<const CertMaker> maker)
    : ctx_(ctx), role_(role), suite_(std::move(suite)), maker_(std::move(maker)) {}

TLSConfig::~TLSConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TLSConfig>> TLSConfig::New(std::shared_ptr<const Suite> suite,
                                                  std::shared_ptr<const ServerIdentity> identity,
                                                  Role role) {
  Result<std::shared_ptr<const CertMaker>> maker = CertMaker::New(suite, std::move(identity));
  if (!maker) return Fail(Errorf("certificate: %v", maker.error()));
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    return Fail(Errorf("certificate: %v", Error::New("cannot make a TLS context")));
  }
  // Peer certificates are required on both ends and judged by the Verifier only.
  int verify = SSL_VERIFY_PEER;
  if (role == Role::kListen) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, verify, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx, CertificateCallback, nullptr);
  if (role == Role::kListen) SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
  // A resumed session would skip the certificates, and with them the proof of the key; a
  // renegotiation would change them under a running connection.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx, 0);
  // A frame write resumes where a would-block left it, possibly from another buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return std::make_shared<TLSConfig>(ctx, role, std::move(suite), std::move(*maker));
}

std::unique_ptr<TLSStream> TLSConfig::NewStream(int fd, std::optional<Verifier> verifier,
                                                std::string remote) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  auto state = std::make_unique<HandshakeState>();
  state->maker = maker_;
  state->suite = suite_;
  state->remote = std::move(remote);
  if (role_ == Role::kDial) {
    SSL_set_connect_state(ssl);
    if (verifier) {
      SSL_set_tlsext_host_name(ssl, HexEncode(verifier->nonce()).c_str());
      state->verifier = std::move(verifier);
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  return std::make_unique<TLSStream>(ssl, fd, std::move(state));
}

}  // namespace brova::network
