#include "tls_test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "brova/base/ed25519.h"
#include "brova/base/hex.h"
#include "brova/base/schnorr.h"

namespace tlstest {
namespace {

using brova::Bytes;
using brova::ByteView;

constexpr char kOID[] = "1.3.6.1.4.1.56197.1.1";

std::string Hex(ByteView b) { return brova::HexEncode(b); }

// A name that is not hex gives no nonce, which the certificate maker refuses.
Bytes Unhex(const std::string& text) { return brova::HexDecode(text).value_or(Bytes{}); }

// OpenSSL's socket BIO writes with write(2): a peer that has gone raises SIGPIPE. The peer's
// tasks hold it blocked (and drop one that came) so that only the transport under test could
// end the process that way.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// A plain self-signed P-256 certificate of the given CommonName, optionally with the
// signature extension and a validity window in seconds from now.
X509* Build(const std::string& cn, EVP_PKEY* key, const Bytes* signature, long from, long to) {
  X509* x = X509_new();
  Check(X509_set_version(x, X509_VERSION_3));
  std::array<uint8_t, 16> serial{};
  RAND_bytes(serial.data(), serial.size());
  serial[0] |= 0x80;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  ASN1_INTEGER* number = BN_to_ASN1_INTEGER(bn, nullptr);
  Check(X509_set_serialNumber(x, number));
  ASN1_INTEGER_free(number);
  BN_free(bn);
  X509_NAME* name = X509_NAME_new();
  Check(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0));
  Check(X509_set_subject_name(x, name) && X509_set_issuer_name(x, name));
  X509_NAME_free(name);
  Check(X509_gmtime_adj(X509_getm_notBefore(x), from) &&
        X509_gmtime_adj(X509_getm_notAfter(x), to));
  Check(X509_set_pubkey(x, key));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE,pathlen:1"},
                            std::pair{NID_ext_key_usage, "serverAuth,clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    Check(ext != nullptr && X509_add_ext(x, ext, -1));
    X509_EXTENSION_free(ext);
  }
  if (signature != nullptr) {
    ASN1_OBJECT* oid = OBJ_txt2obj(kOID, 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    Check(ASN1_OCTET_STRING_set(v, signature->data(), static_cast<int>(signature->size())));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, v);
    Check(ext != nullptr && X509_add_ext(x, ext, -1));
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(oid);
  }
  Check(X509_sign(x, key, EVP_sha384()) > 0);
  return x;
}

bool Use(SSL* ssl, const Made& m) {
  if (SSL_use_certificate(ssl, m.cert) != 1 || SSL_use_PrivateKey(ssl, m.key) != 1) return false;
  return m.extra == nullptr || SSL_add1_chain_cert(ssl, m.extra) == 1;
}

int ServerCert(SSL* ssl, void* arg) {
  auto* server = static_cast<std::pair<brova::network::ServerIdentity*, Fault>*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto made = MakeCert(*server->first, Unhex(name != nullptr ? name : ""), server->second);
  return Use(ssl, *made) ? 1 : 0;
}

int ClientCert(SSL* ssl, void* arg) {
  auto* client = static_cast<std::pair<const brova::network::ServerIdentity*, Fault>*>(arg);
  const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
  std::string nonce;
  if (names != nullptr && sk_X509_NAME_num(names) > 0) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(sk_X509_NAME_value(names, 0), NID_commonName, buf, sizeof buf);
    nonce = buf;
  }
  auto made = MakeCert(*client->first, Unhex(nonce), client->second);
  return Use(ssl, *made) ? 1 : 0;
}

std::string LastError() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "error";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "error";
}

}  // namespace

Made::~Made() {
  X509_free(cert);
  X509_free(extra);
  EVP_PKEY_free(key);
}

std::unique_ptr<Made> MakeCert(const brova::network::ServerIdentity& signer, ByteView nonce,
                               Fault fault) {
  auto m = std::make_unique<Made>();
  m->key = EVP_EC_gen("P-256");
  const std::string cn = "Z" + Hex(signer.Public->MarshalBinary());
  Bytes message(nonce.begin(), nonce.end());
  if (fault == Fault::kWrongNonce) message.assign(32, 0x42);
  message.push_back(0x13);
  message.push_back(static_cast<uint8_t>(cn.size()));
  message.insert(message.end(), cn.begin(), cn.end());
  auto priv = std::dynamic_pointer_cast<brova::Ed25519Scalar>(signer.GetPrivate());
  Bytes signature = *brova::SchnorrSign(*priv, message);
  const bool expired = fault == Fault::kExpired;
  m->cert = Build(cn, m->key, fault == Fault::kNoExtension ? nullptr : &signature,
                  expired ? -3 * 3600 : -300, expired ? -3600 : 7200);
  if (fault == Fault::kTwoCerts) m->extra = Build(cn, m->key, &signature, -300, 7200);
  return m;
}

Server::Server(std::shared_ptr<brova::network::ServerIdentity> signer, Fault fault)
    : signer_(std::move(signer)), fault_(fault) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  Check(::listen(listen_fd_, 16) == 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (fault_ == Fault::kNoCANames)
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  loop_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard hold(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

void Server::Serve(int fd) {
  NoSigpipe quiet;
  std::pair<brova::network::ServerIdentity*, Fault> arg{signer_.get(), fault_};
  SSL* ssl = SSL_new(ctx_);
  SSL_set_cert_cb(ssl, ServerCert, &arg);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

Server::~Server() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  loop_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard hold(mu_);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  SSL_CTX_free(ctx_);
}

std::string Dial(int port, const brova::network::ServerIdentity& signer, Fault fault) {
  NoSigpipe quiet;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::pair<const brova::network::ServerIdentity*, Fault> arg{&signer, fault};
  SSL_CTX_set_cert_cb(ctx, ClientCert, &arg);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, Hex(Bytes(32, 7)).c_str());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    out = "handshake ok";
    char buf[4096];
    // The listener judges the client's certificate after the client's side is done; its
    // verdict arrives as an alert or as the end of the connection.
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  } else {
    out = LastError();
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

}  // namespace tlstest
