/*
 * Runs both ends of a mutual proof of identity over framed messages. The dialer sends its DID and
 * a nonce; the server answers with its own nonce, then its DID and signature; the dialer returns
 * its signature, and the server closes the exchange by repeating its DID. AdmitDialer and
 * ProveToServer must therefore send and read in exactly matching order, and both build the signed
 * text with ProofMessage. The server side gives no reason for a failure, while the dialer side
 * returns an error that tells which step failed.
 */
#include "service/net/handshake.h"

#include "brova/base/format.h"
#include "brova/base/hex.h"
#include "utils/rng.h"

namespace service::net {
namespace {

Bytes TextBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A view into b, valid only as long as those bytes live; callers that keep the text copy it.
std::string_view Text(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A challenge frame: the tag and 64 lower-case hex digits.
std::optional<std::string> ChallengeNonce(std::string_view frame) {
  // The exact size is checked first, so the loop below sees exactly kNonceHex characters.
  // Upper-case hex is refused.
  if (frame.size() != kChallengeTag.size() + kNonceHex || !frame.starts_with(kChallengeTag)) {
    return std::nullopt;
  }
  const std::string_view nonce = frame.substr(kChallengeTag.size());
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(nonce);
}

// A frame that must be exactly `size` bytes long; another length is not read.
std::optional<Bytes> ReadSized(TcpStream& conn, size_t size, const ServerSide& side) {
  std::array<uint8_t, 4> first;
  if (conn.ReadExactly(first, side.timeout)) return std::nullopt;
  // Decided on the four length bytes alone: a wrong length ends the exchange before any of the
  // body is read or allocated.
  if (frameLength(first) != size) return std::nullopt;
  auto frame = readFramedAfter(conn, side.timeout, first, side.hooks);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

bool Send(TcpStream& conn, std::string_view text, const ServerSide& side) {
  // An Error counts as true when it holds a failure, hence the negation.
  return !writeFramed(conn, AsBytes(text), side.timeout, side.hooks);
}

brova::Error ProofError(std::string_view why) {
  return brova::Errorf("handshake proof: %w", brova::Error::New(std::string(why)));
}

}  // namespace

ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const brova::Error& ErrRefused() {
  // One instance for the whole process, built on first use, so that callers can recognise the
  // refusal by comparing with it.
  static const brova::Error err = brova::Error::New("Vimo is not available in mainland China");
  return err;
}

const brova::Error& ErrPeerMismatch() {
  static const brova::Error err = brova::Error::New("peer ID mismatch");
  return err;
}

std::string NewNonce() {
  std::array<uint8_t, kNonceHex / 2> b;
  utils::Rng.Fill(b);
  return brova::HexEncode(b);
}

// The role keeps the two directions apart: a server's signature can't be handed back as a
// dialer's. Both nonces and both DIDs are in the text, so a signature fits only this pair in this
// exchange.
Bytes ProofMessage(std::string_view role, std::string_view theirNonce, std::string_view ownNonce,
                   std::string_view signer, std::string_view other) {
  std::string m;
  m.reserve(kSessionProofPrefix.size() + theirNonce.size() + ownNonce.size() + signer.size() +
            other.size() + role.size() + 5);
  m.append(kSessionProofPrefix).append(theirNonce).append("|").append(role).append("|");
  m.append(ownNonce).append("|").append(signer).append("|").append(other);
  return TextBytes(m);
}

// Every early return means the caller is to close the connection. The DID is only a claim until
// the verify call near the end succeeds, and it is returned only after that.
std::optional<std::string> AdmitDialer(TcpStream& conn, const std::array<uint8_t, 4>& first,
                                       const ServerSide& side) {
  // Bounded by the own DID before it is read: nobody makes the server read a large frame
  // before it has said who it is.
  const uint32_t n = frameLength(first);
  if (n == 0 || n > side.localID.size()) return std::nullopt;
  auto didFrame = readFramedAfter(conn, side.timeout, first, side.hooks);
  if (!didFrame || didFrame->empty()) return std::nullopt;
  const std::string did(Text(*didFrame));

  // The dialer sends its challenge right behind its DID without waiting, so this read needs no
  // reply first.
  auto challenge = ReadSized(conn, kChallengeTag.size() + kNonceHex, side);
  if (!challenge) return std::nullopt;
  const std::optional<std::string> theirNonce = ChallengeNonce(Text(*challenge));
  if (!theirNonce) return std::nullopt;

  // The region gate: inside, only a whitelisted DID goes on, and it still has to prove it.
  if (side.gate.remoteCN && side.gate.remoteCN(conn.RemoteIP()) &&
      !(side.gate.whitelisted && side.gate.whitelisted(did))) {
    (void)Send(conn, kRefusalFrame, side);  // refused either way; a failed send changes nothing
    return std::nullopt;
  }
  // Without both keys no proof can be made or checked, so nobody is admitted.
  if (!side.keys.sign || !side.keys.verify) return std::nullopt;

  // Fresh for each connection, so a proof recorded on an earlier one does not verify here.
  const std::string ownNonce = NewNonce();
  if (!Send(conn, std::string(kChallengeTag) + ownNonce, side)) return std::nullopt;
  // The signer puts the nonce it received first and its own second; the dialer rebuilds the text
  // from its side with the two names swapped.
  auto sig = side.keys.sign(ProofMessage("server", *theirNonce, ownNonce, side.localID, did));
  if (!sig) return std::nullopt;
  if (!Send(conn, std::string(side.localID) + " " + brova::HexEncode(*sig), side)) {
    return std::nullopt;
  }

  auto answer = ReadSized(conn, kProofHex, side);
  if (!answer) return std::nullopt;
  auto proof = brova::HexDecode(Text(*answer));
  if (!proof) return std::nullopt;
  // Rebuilt as the dialer signed it: our nonce is the one it was sent, so it comes first. A
  // returned error means the proof failed.
  if (side.keys.verify(did, ProofMessage("dialer", ownNonce, *theirNonce, did, side.localID),
                       *proof)) {
    return std::nullopt;
  }
  // Tells the dialer that its proof was accepted; if this can't be sent, the dialer is not
  // admitted either.
  if (!Send(conn, side.localID, side)) return std::nullopt;
  return did;
}

brova::Result<std::string> ProveToServer(TcpStream& conn, std::string_view localID,
                                         std::string_view expected, const SessionKeys& keys,
                                         const SessionHooks& hooks, Duration timeout) {
  // Checked before anything is sent, so a node without a signing key doesn't open an exchange it
  // can't finish.
  if (!keys.sign) return brova::Fail(brova::Error::New("no key to sign with"));
  const auto send = [&](std::string_view text) -> brova::Error {
    if (brova::Error e = writeFramed(conn, AsBytes(text), timeout, hooks)) {
      return brova::Errorf("handshake send: %w", e);
    }
    return {};
  };
  const auto recv = [&]() -> brova::Result<std::string> {
    auto frame = readFramed(conn, timeout, hooks);
    if (!frame) return brova::Fail(brova::Errorf("handshake recv: %w", frame.error()));
    // Copied, because the frame's bytes end with this call.
    return std::string(Text(*frame));
  };

  const std::string ownNonce = NewNonce();
  if (brova::Error e = send(localID)) return brova::Fail(e);
  if (brova::Error e = send(std::string(kChallengeTag) + ownNonce)) return brova::Fail(e);

  auto challenge = recv();
  if (!challenge) return brova::Fail(challenge.error());
  // Tested before the frame is parsed as a challenge; otherwise a refusal would be reported as a
  // missing challenge.
  if (challenge->starts_with(kRefusedTag)) {
    return brova::Fail(ErrRefused());
  }
  const std::optional<std::string> theirNonce = ChallengeNonce(*challenge);
  if (!theirNonce) return brova::Fail(ProofError("the server sent no challenge"));

  auto claim = recv();
  if (!claim) return brova::Fail(claim.error());
  const size_t blank = claim->find(' ');
  // The signature must fill the rest after the first blank: a 20-character DID makes a claim of
  // 149 bytes, and 149 - 20 - 1 = 128.
  if (blank == std::string::npos || claim->size() - blank - 1 != kProofHex) {
    return brova::Fail(ProofError("malformed proof"));
  }
  const std::string server = claim->substr(0, blank);
  auto sig = brova::HexDecode(std::string_view(*claim).substr(blank + 1));
  if (!sig) return brova::Fail(brova::Errorf("handshake proof: %w", sig.error()));
  if (!keys.verify) return brova::Fail(ProofError("no verifier"));
  // An empty expected accepts whichever DID the server goes on to prove; the caller learns it from
  // the result.
  if (!expected.empty() && server != expected) {
    return brova::Fail(brova::Error::Wrap(
        brova::Sprintf("peer ID mismatch: expected %s, got %s", expected, server),
        ErrPeerMismatch()));
  }

  // The answer goes out before the server's proof is checked, so that both sides verify at
  // the same time; it is bound to the DID the server claimed and is worth nothing elsewhere.
  auto answer = keys.sign(ProofMessage("dialer", *theirNonce, ownNonce, localID, server));
  if (!answer) return brova::Fail(brova::Errorf("handshake proof: %w", answer.error()));
  if (brova::Error e = send(brova::HexEncode(*answer))) return brova::Fail(e);
  if (brova::Error e = keys.verify(
          server, ProofMessage("server", ownNonce, *theirNonce, server, localID), *sig)) {
    return brova::Fail(brova::Errorf("handshake proof: %w", e));
  }
  // Success is reported only after this frame: a server that rejects the answer closes without
  // sending it, and the read then fails.
  auto last = recv();
  if (!last) return brova::Fail(last.error());
  if (*last != server) return brova::Fail(ProofError("the server's last frame is not its DID"));
  return server;
}

}  // namespace service::net
