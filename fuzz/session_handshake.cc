// The server side of the session handshake: the bytes a dialer sends, fed over one end of a
// socket pair (written, then shut down) to the server's handshake with a real BLS key.
//
// The first input byte sets the region gate (bit 0: the peer counts as inside; bit 1: every
// DID is whitelisted); the rest is the stream. No input can be admitted, since the server's
// nonce is fresh and the dialer's proof must sign it; what the server wrote back must be
// frames, and where the gate refused, exactly the refusal.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "bn256/g2.h"
#include "bn256/scalar.h"
#include "brova/base/bn256_suite.h"
#include "harness.h"
#include "service/net/handshake.h"
#include "service/net/session_io.h"
#include "utils/bls.h"

namespace {

using brova::Bytes;
using brova::ByteView;
using namespace service::net;
using vimo_fuzz::Hex;
using vimo_fuzz::Wrong;

struct Setup {
  std::shared_ptr<const utils::BlsSign> key;
  SessionKeys keys;
};

const Setup& Shared() {
  static const Setup setup = [] {
    Setup s;
    const bn256::Scalar x = bn256::Scalar::FromUint64(0xf022);
    s.key = std::make_shared<const utils::BlsSign>(brova::Bn256KeyPair{
        std::make_shared<brova::Bn256Scalar>(x),
        std::make_shared<brova::Bn256G2Point>(bn256::G2::Generator().Mul(x))});
    s.keys.sign = [k = s.key](ByteView m) { return k->Sign(m); };
    s.keys.verify = [](std::string_view did, ByteView m, ByteView sig) {
      return utils::VerifyStrofPublic(did, m, sig);
    };
    return s;
  }();
  return setup;
}

Bytes ReadAll(int fd) {
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

Bytes Framed(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  Bytes out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

void Handshake(uint8_t mode, ByteView stream) {
  const Setup& s = Shared();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Wrong("socketpair failed", std::to_string(errno));
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  stream = stream.first(vimo_fuzz::WriteSome(fds[1], stream));
  ::shutdown(fds[1], SHUT_WR);

  boost::asio::ip::tcp::socket socket(SessionIo().context());
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  if (ec) Wrong("cannot adopt the socket pair", ec.message());
  TcpStream conn(std::move(socket));

  const bool inside = mode & 1, listed = mode & 2;
  RegionGate gate{[inside](std::string_view) { return inside; },
                  [listed](std::string_view) { return listed; }};
  const SessionHooks hooks;
  const ServerSide side{s.key->DID(), s.keys, gate, hooks, std::chrono::milliseconds(200)};
  std::array<uint8_t, 4> first;
  if (!conn.ReadExactly(first, side.timeout)) {
    if (auto did = AdmitDialer(conn, first, side)) Wrong("admitted without a proof", Hex(stream));
  }
  conn.Close();
  const Bytes answer = ReadAll(fds[1]);
  ::close(fds[1]);

  // What went back is whole frames.
  size_t pos = 0, frames = 0;
  while (pos < answer.size()) {
    if (answer.size() - pos < 4) Wrong("a torn length went back", Hex(answer));
    const uint32_t n = uint32_t(answer[pos]) << 24 | uint32_t(answer[pos + 1]) << 16 |
                       uint32_t(answer[pos + 2]) << 8 | uint32_t(answer[pos + 3]);
    if (answer.size() - pos - 4 < n) Wrong("a torn frame went back", Hex(answer));
    pos += 4 + n;
    ++frames;
  }
  if (frames > 2) Wrong("more than the challenge and the proof went back", Hex(answer));
  if (inside && !listed && !answer.empty() && answer != Framed(kRefusalFrame)) {
    Wrong("a refused dialer got more than the refusal", Hex(answer));
  }
}

void WriteSeeds(vimo_fuzz::SeedWriter& w) {
  const std::string did = Shared().key->DID();
  const auto join = [](std::initializer_list<Bytes> parts, uint8_t mode) {
    Bytes out{mode};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes hello = Framed(did), challenge = Framed(std::string(kChallengeTag) + NewNonce());
  w.Write("open", join({hello, challenge}, 0));
  w.Write("open_inside", join({hello, challenge}, 1));
  w.Write("open_listed", join({hello, challenge}, 3));
  w.Write("with_answer", join({hello, challenge, Framed(std::string(kProofHex, 'a'))}, 0));
  w.Write("non_hex_answer", join({hello, challenge, Framed(std::string(kProofHex, 'g'))}, 0));
  w.Write("empty_did", join({Bytes{0, 0, 0, 0}}, 0));
  w.Write("long_did", join({Framed(did + "0")}, 0));
  w.Write("short_challenge", join({hello, Framed("VIMO-CHALLENGE 00")}, 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Shared();
  vimo_fuzz::MaybeWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Handshake(data[0], ByteView(data + 1, size - 1));
  return 0;
}
